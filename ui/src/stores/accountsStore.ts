import { create } from 'zustand';

import { accountsApi, getErrorMessage } from '../api';
import type { AccountInfo } from '../api/types';

interface AccountsStore {
  accounts: AccountInfo[];
  activeAccount: AccountInfo | null;
  loading: boolean;
  error: string | null;
  loadAccounts(): Promise<void>;
  setActiveAccount(accountId: string): Promise<void>;
  removeAccount(accountId: string, deleteData?: boolean): Promise<void>;
  clearError(): void;
}

export const useAccountsStore = create<AccountsStore>()((set) => ({
  accounts: [],
  activeAccount: null,
  loading: true,
  error: null,

  loadAccounts: async () => {
    set({ loading: true, error: null });
    try {
      const [accounts, activeAccount] = await Promise.all([
        accountsApi.listAccounts<AccountInfo[]>(),
        accountsApi.getActiveAccount<AccountInfo | null>(),
      ]);
      set({ accounts: accounts ?? [], activeAccount: activeAccount ?? null, loading: false });
    } catch (err) {
      set({ error: getErrorMessage(err), loading: false });
    }
  },

  setActiveAccount: async (accountId) => {
    set({ error: null });
    try {
      const activeAccount = (await accountsApi.setActiveAccount(accountId)) as unknown as AccountInfo;
      set({ activeAccount });
    } catch (err) {
      set({ error: getErrorMessage(err) });
      throw err;
    }
  },

  removeAccount: async (accountId, deleteData = false) => {
    set({ error: null });
    try {
      await accountsApi.removeAccount(accountId, deleteData);
      const accounts = await accountsApi.listAccounts<AccountInfo[]>();
      const activeAccount = await accountsApi.getActiveAccount<AccountInfo | null>();
      set({ accounts: accounts ?? [], activeAccount: activeAccount ?? null });
    } catch (err) {
      set({ error: getErrorMessage(err) });
      throw err;
    }
  },

  clearError: () => set({ error: null }),
}));

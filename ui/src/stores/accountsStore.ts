import { create } from 'zustand';

import { accountsApi, getErrorMessage } from '../api';
import type { AccountInfo, OpenAccountResult } from '../api/types';

interface AccountsStore {
  accounts: AccountInfo[];
  activeAccount: AccountInfo | null;
  loading: boolean;
  error: string | null;
  loadAccounts(): Promise<void>;
  setActiveAccount(accountId: string): Promise<void>;
  removeAccount(accountId: string, deleteData?: boolean): Promise<void>;
  clearError(): void;
  // Set while the program restarts on another profile: what is being opened.
  restarting: string | null;
  noteRestart(what: string): void;
  // Opens the account: true when the program restarts on its profile, false
  // when it is the running one (which is then made active).
  openAccount(account: AccountInfo): Promise<boolean>;
  openNewProfile(): Promise<void>;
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

  restarting: null,
  noteRestart: (what) => set({ restarting: what }),

  openAccount: async (account) => {
    set({ error: null });
    try {
      const result = await accountsApi.openAccount<OpenAccountResult>(account.id);
      if (result.restarting) set({ restarting: account.displayName });
      else if (result.account) set({ activeAccount: result.account });
      return result.restarting;
    } catch (err) {
      set({ error: getErrorMessage(err) });
      throw err;
    }
  },

  openNewProfile: async () => {
    set({ error: null });
    try {
      await accountsApi.openNewProfile<OpenAccountResult>();
      set({ restarting: 'a new account' });
    } catch (err) {
      set({ error: getErrorMessage(err) });
      throw err;
    }
  },
}));

import { call } from './client';

// Accounts registry.
export const accountsApi = {
  listAccounts: <T = unknown>() => call<T>('list_accounts'),
  getAccount: <T = unknown>(accountId: string) => call<T>('get_account', { accountId }),
  getActiveAccount: <T = unknown>() => call<T>('get_active_account'),
  hasAccounts: () => call<boolean>('has_accounts'),
  setActiveAccount: (accountId: string) => call<void>('set_active_account', { accountId }),
  removeAccount: (accountId: string, deleteData = false) => call<void>('remove_account', { accountId, deleteData }),
  updateAccountMetadata: (accountId: string, displayName?: string, bio?: string, avatarHash?: string) =>
    call<void>('update_account_metadata', { accountId, displayName, bio, avatarHash }),
  // Both answer before the program restarts on the other profile.
  openAccount: <T = unknown>(accountId: string) => call<T>('open_account', { accountId }),
  openNewProfile: <T = unknown>() => call<T>('open_new_profile'),
  // The account's photo from its own profile, as a data address, or null.
  getAccountPhoto: (accountId: string) => call<string | null>('get_account_photo', { accountId }),
};

import { call } from './client';

export interface CreateIdentityRequest {
  displayName: string;
  passphrase: string;
  bio?: string | null;
  passphraseHint?: string | null;
}

// The local identity.
export const identityApi = {
  hasIdentity: () => call<boolean>('has_identity'),
  isUnlocked: () => call<boolean>('is_identity_unlocked'),
  getIdentityInfo: <T = unknown>() => call<T>('get_identity_info'),
  createIdentity: <T = unknown>(request: CreateIdentityRequest) => call<T>('create_identity', { request }),
  unlock: <T = unknown>(passphrase: string) => call<T>('unlock_identity', { passphrase }),
  lock: () => call<void>('lock_identity'),
  updateDisplayName: (displayName: string) => call<void>('update_display_name', { displayName }),
  updateBio: (bio?: string | null) => call<void>('update_bio', { bio }),
  updatePassphraseHint: (hint?: string | null, passphrase?: string) =>
    call<void>('update_passphrase_hint', passphrase ? { hint, passphrase } : { hint }),
  getPeerId: () => call<string>('get_peer_id'),
  changePassphrase: (currentPassphrase: string, newPassphrase: string) =>
    call<void>('change_passphrase', { currentPassphrase, newPassphrase }),
  exportBackup: <T = unknown>() => call<T>('export_identity_backup'),
  restoreBackup: <T = unknown>(backup: unknown, passphrase: string) => call<T>('restore_identity_backup', { backup, passphrase }),
  deleteIdentity: (passphrase: string) => call<void>('delete_identity', { passphrase }),
};

import { create } from 'zustand';

import { errorDetail, getErrorMessage, identityApi, type CreateIdentityRequest } from '../api';
import { setIdentityLockedHandler } from '../api/lockWatch';
import type { IdentityInfo } from '../api/types';

// "unreachable": the check failed, so whether an identity exists is not
// known; only the program's own answer leads to "no_identity".
export type IdentityState =
  | { status: 'loading' }
  | { status: 'unreachable' }
  | { status: 'no_identity' }
  | { status: 'locked'; identity: IdentityInfo }
  | { status: 'unlocked'; identity: IdentityInfo };

interface IdentityStore {
  state: IdentityState;
  error: string | null;
  initialize(): Promise<void>;
  createIdentity(request: CreateIdentityRequest): Promise<IdentityInfo>;
  unlock(passphrase: string): Promise<void>;
  lock(): Promise<void>;
  updateDisplayName(name: string): Promise<void>;
  updateBio(bio: string | null): Promise<void>;
  // Needs the passphrase unless the hint is cleared; failures are passed on.
  updatePassphraseHint(hint: string | null, passphrase?: string): Promise<void>;
  // The photo the program now holds for the identity (set through the account).
  setAvatarHash(hash: string | null): void;
  clearError(): void;
}

type Field = 'displayName' | 'bio' | 'passphraseHint' | 'avatarHash';

// The identity's record with one field changed, in the same status.
function withField(state: IdentityState, field: Field, value: string | null): IdentityState {
  if (state.status !== 'locked' && state.status !== 'unlocked') return state;
  return { ...state, identity: { ...state.identity, [field]: value } } as IdentityState;
}

export const useIdentityStore = create<IdentityStore>()((set, get) => ({
  state: { status: 'loading' },
  error: null,

  initialize: async () => {
    // A check again after a failed one keeps its screen until it is answered.
    if (get().state.status !== 'unreachable') set({ state: { status: 'loading' } });
    set({ error: null });
    try {
      if (!(await identityApi.hasIdentity())) {
        set({ state: { status: 'no_identity' } });
        return;
      }
      const identity = await identityApi.getIdentityInfo<IdentityInfo | null>();
      if (!identity) {
        set({ state: { status: 'no_identity' } });
        return;
      }
      const unlocked = await identityApi.isUnlocked();
      set({ state: { status: unlocked ? 'unlocked' : 'locked', identity } });
    } catch (err) {
      set({ state: { status: 'unreachable' }, error: getErrorMessage(err) });
    }
  },

  createIdentity: async (request) => {
    set({ error: null });
    try {
      const identity = await identityApi.createIdentity<IdentityInfo>(request);
      set({ state: { status: 'unlocked', identity } });
      return identity;
    } catch (err) {
      set({ error: errorDetail(err) });
      throw err;
    }
  },

  unlock: async (passphrase) => {
    set({ error: null });
    try {
      const identity = await identityApi.unlock<IdentityInfo>(passphrase);
      set({ state: { status: 'unlocked', identity } });
    } catch (err) {
      set({ error: getErrorMessage(err) });
      throw err;
    }
  },

  lock: async () => {
    try {
      await identityApi.lock();
      const { state } = get();
      if (state.status === 'unlocked') set({ state: { status: 'locked', identity: state.identity } });
    } catch (err) {
      set({ error: getErrorMessage(err) });
    }
  },

  updateDisplayName: async (name) => {
    try {
      await identityApi.updateDisplayName(name);
      set({ state: withField(get().state, 'displayName', name) });
    } catch (err) {
      set({ error: getErrorMessage(err) });
      throw err;
    }
  },

  updateBio: async (bio) => {
    try {
      await identityApi.updateBio(bio);
      set({ state: withField(get().state, 'bio', bio) });
    } catch (err) {
      set({ error: getErrorMessage(err) });
      throw err;
    }
  },

  updatePassphraseHint: async (hint, passphrase) => {
    await identityApi.updatePassphraseHint(hint, passphrase);
    set({ state: withField(get().state, 'passphraseHint', hint) });
  },

  setAvatarHash: (hash) => set({ state: withField(get().state, 'avatarHash', hash) }),

  clearError: () => set({ error: null }),
}));

// A command refused because the identity is locked (for example after the
// backend locked it) brings back the unlock screen; the route stays.
setIdentityLockedHandler(() => {
  if (useIdentityStore.getState().state.status === 'unlocked') void useIdentityStore.getState().initialize();
});

// The unlocked identity, or null.
export function useUnlockedIdentity(): IdentityInfo | null {
  return useIdentityStore((s) => (s.state.status === 'unlocked' ? s.state.identity : null));
}

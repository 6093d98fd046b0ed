import type { IdentityState } from '../stores/identityStore';

export type GateScreen =
  | { screen: 'loading' }
  | { screen: 'unreachable' }
  | { screen: 'restarting'; what: string }
  | { screen: 'create'; canGoBack: boolean }
  | { screen: 'chooser' }
  | { screen: 'unlock'; canSwitch: boolean }
  | { screen: 'main' };

export interface GateInput {
  accountsLoading: boolean;
  accountCount: number;
  identity: IdentityState['status'];
  creating: boolean;
  accountSelected: boolean;
  // The user asked for the chooser (switch account, back to accounts).
  chooserAsked: boolean;
  // The registry's active account is the identity of the running profile.
  activeIsRunning: boolean;
  // The program restarts on another profile: what it opens.
  restarting: string | null;
}

// Which gate screen shows; the first rule that holds decides. At start the
// chooser shows only when the active account is not the running one; a
// profile without an identity goes to creation, with a way to the chooser
// whenever an account exists.
export function chooseGate(g: GateInput): GateScreen {
  if (g.restarting !== null) return { screen: 'restarting', what: g.restarting };
  if (g.accountsLoading || g.identity === 'loading') return { screen: 'loading' };
  // Never creation without the program's word that no identity exists.
  if (g.identity === 'unreachable') return { screen: 'unreachable' };
  if (g.creating || (g.accountCount === 0 && g.identity === 'no_identity')) {
    return { screen: 'create', canGoBack: g.accountCount > 0 };
  }
  const several = g.accountCount > 1;
  if (g.identity !== 'unlocked' && g.chooserAsked && g.accountCount > 0) return { screen: 'chooser' };
  if (several && g.identity === 'locked' && !g.accountSelected && !g.activeIsRunning) return { screen: 'chooser' };
  if (g.identity === 'no_identity') return { screen: 'create', canGoBack: g.accountCount > 0 };
  if (g.identity === 'locked') return { screen: 'unlock', canSwitch: several };
  return { screen: 'main' };
}

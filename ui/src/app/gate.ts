import type { IdentityState } from '../stores/identityStore';

export type GateScreen =
  | { screen: 'loading' }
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
}

// Which gate screen shows; the first rule that holds decides.
export function chooseGate(g: GateInput): GateScreen {
  if (g.accountsLoading || g.identity === 'loading') return { screen: 'loading' };
  if (g.creating || (g.accountCount === 0 && g.identity === 'no_identity')) {
    return { screen: 'create', canGoBack: g.accountCount > 0 };
  }
  if (g.accountCount > 1 && g.identity !== 'unlocked' && !g.accountSelected) return { screen: 'chooser' };
  if (g.identity === 'no_identity') return { screen: 'create', canGoBack: false };
  if (g.identity === 'locked') return { screen: 'unlock', canSwitch: g.accountCount > 1 };
  return { screen: 'main' };
}

import type { ConfirmState } from '../../../components/ConfirmDialog';

// Asked before the program restarts on a new, empty profile: the account
// open now stays, and the account list leads back to it.
export function newAccountQuestion(current: string, onConfirm: () => void): ConfirmState {
  return {
    title: 'Create a new account?',
    message: `Ostrel restarts to open a new, empty account where you create its identity. ${current} stays on this device with its contacts and messages; you can come back to it from the account list.`,
    confirmLabel: 'Create New Account',
    destructive: false,
    onConfirm,
  };
}

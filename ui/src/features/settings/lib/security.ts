import { errorDetail } from '../../../api';

// The checks of the Security section, in the order they are made.

export function passphraseChangeProblem(current: string, next: string, confirmation: string): string | null {
  if (!current || !next || !confirmation) return 'All fields are required';
  if (next !== confirmation) return 'New passphrases do not match';
  if (next.length < 8) return 'Passphrase must be at least 8 characters';
  return null;
}

export function deletionProblem(confirmation: string, passphrase: string): string | null {
  if (confirmation !== 'DELETE') return 'Please type DELETE to confirm';
  if (!passphrase) return 'Passphrase is required';
  return null;
}

// A failed change, naming the field at fault when the program says which.
export function passphraseChangeFailure(err: unknown): string {
  const code = typeof err === 'object' && err !== null ? (err as { code?: unknown }).code : undefined;
  if (code === 'IDENTITY_INVALID_PASSPHRASE') return 'Failed to change passphrase: the current passphrase is wrong';
  return `Failed to change passphrase: ${errorDetail(err)}`;
}

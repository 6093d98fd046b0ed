// Checks and the strength meter of identity creation.

export { HINT_HOLDS_PASSPHRASE, hintHoldsPassphrase, hintProblem, MAX_HINT } from '../../../lib/passphraseHint';

export const MIN_PASSPHRASE = 8;

export interface Strength {
  level: 0 | 1 | 2 | 3 | 4;
  label: string;
  colour: string;
  // The label's colour: the same hue with a readable contrast.
  text: string;
}

// By length alone (UTF-16 code units, as the page counts text).
export function passphraseStrength(passphrase: string): Strength {
  const n = passphrase.length;
  if (n === 0) return { level: 0, label: '', colour: '', text: '' };
  if (n < 8) return { level: 1, label: 'Too short', colour: 'hsl(var(--ostrel-error))', text: 'hsl(var(--ostrel-error-text))' };
  if (n < 12) return { level: 2, label: 'Fair', colour: 'hsl(var(--ostrel-warning))', text: 'hsl(var(--ostrel-warning-text))' };
  if (n < 16) return { level: 3, label: 'Good', colour: 'hsl(var(--ostrel-success))', text: 'hsl(var(--ostrel-success-text))' };
  return { level: 4, label: 'Strong', colour: 'hsl(152 69% 50%)', text: 'hsl(var(--ostrel-success-text))' };
}

export interface CreateForm {
  displayName: string;
  bio: string;
  passphrase: string;
  confirmation: string;
  hint: string;
}

// The message that stops "Create Identity", or null.
export function securityProblem(f: CreateForm): string | null {
  if (f.passphrase.length < MIN_PASSPHRASE) return 'Passphrase must be at least 8 characters';
  if (f.passphrase !== f.confirmation) return 'Passphrases do not match';
  return null;
}

// The request: trimmed name, passphrase as typed, bio and hint only when not
// empty after trimming.
export function createRequest(f: CreateForm) {
  const bio = f.bio.trim();
  const hint = f.hint.trim();
  return {
    displayName: f.displayName.trim(),
    passphrase: f.passphrase,
    ...(bio ? { bio } : {}),
    ...(hint ? { passphraseHint: hint } : {}),
  };
}

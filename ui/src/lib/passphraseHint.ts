// The passphrase hint's limits and the check that it does not give the
// passphrase away.

export const MAX_HINT = 100;

export const HINT_HOLDS_PASSPHRASE = 'The hint must not contain your passphrase';

// Whether the hint gives the passphrase away: contained in it, ignoring
// case and white space (the program checks the same).
export function hintHoldsPassphrase(hint: string, passphrase: string): boolean {
  const fold = (t: string) => t.replace(/\s+/g, '').toLowerCase();
  const p = fold(passphrase);
  return p.length > 0 && fold(hint).includes(p);
}

// The message under the hint field, or null.
export function hintProblem(f: { hint: string; passphrase: string }): string | null {
  return hintHoldsPassphrase(f.hint, f.passphrase) ? HINT_HOLDS_PASSPHRASE : null;
}


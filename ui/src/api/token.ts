// The token from an address fragment "#token=<hex>" (possibly followed by
// "&..."), or null.
export function tokenFromHash(hash: string): string | null {
  const match = /^#token=([0-9a-fA-F]+)(?:&|$)/.exec(hash);
  return match ? match[1] : null;
}

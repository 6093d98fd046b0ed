// Tells the identity store when any command failed because the identity is
// locked, so the gate can show the unlock screen again.
let onLocked: (() => void) | null = null;

export function setIdentityLockedHandler(fn: (() => void) | null): void {
  onLocked = fn;
}

export function noteFailure(error: unknown): void {
  if (typeof error === 'object' && error !== null && (error as { code?: unknown }).code === 'IDENTITY_LOCKED') {
    onLocked?.();
  }
}

// Hashes whose fetch from a contact failed for good ("media_fetch_failed",
// or the program's answer for a file it keeps as failed): asking again will
// not bring them. A hash that arrives after all is dropped from the set
// (mediaArrived).
const failed = new Set<string>();
const listeners = new Set<(hash: string) => void>();

export function mediaFetchFailed(hash: string): void {
  failed.add(hash);
  listeners.forEach((f) => f(hash));
}

export function mediaFetchForgotten(hash: string): void {
  failed.delete(hash);
}

export function fetchHasFailed(hash: string): boolean {
  return failed.has(hash);
}

export function onMediaFetchFailed(f: (hash: string) => void): () => void {
  listeners.add(f);
  return () => void listeners.delete(f);
}

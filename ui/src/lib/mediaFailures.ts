import { onMediaArrived } from './mediaUrls';

// Hashes whose fetch from a contact failed for good ("media_fetch_failed"):
// asking again will not bring them. A hash that arrives after all is
// dropped from the set.
const failed = new Set<string>();
const listeners = new Set<(hash: string) => void>();

onMediaArrived((hash) => failed.delete(hash));

export function mediaFetchFailed(hash: string): void {
  failed.add(hash);
  listeners.forEach((f) => f(hash));
}

export function fetchHasFailed(hash: string): boolean {
  return failed.has(hash);
}

export function onMediaFetchFailed(f: (hash: string) => void): () => void {
  listeners.add(f);
  return () => void listeners.delete(f);
}

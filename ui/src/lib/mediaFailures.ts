// Hashes of files that will not come by asking again, with their listeners.
function hashMarks() {
  const marked = new Set<string>();
  const listeners = new Set<(hash: string) => void>();
  return {
    mark(hash: string): void {
      marked.add(hash);
      listeners.forEach((f) => f(hash));
    },
    forget(hash: string): void {
      marked.delete(hash);
    },
    has(hash: string): boolean {
      return marked.has(hash);
    },
    listen(f: (hash: string) => void): () => void {
      listeners.add(f);
      return () => void listeners.delete(f);
    },
  };
}

// Hashes whose fetch from a contact failed for good ("media_fetch_failed",
// or the program's answer for a file it keeps as failed): asking again will
// not bring them. A hash that arrives after all is dropped from the set
// (mediaArrived).
const fetchFailures = hashMarks();
export const mediaFetchFailed = fetchFailures.mark;
export const mediaFetchForgotten = fetchFailures.forget;
export const fetchHasFailed = fetchFailures.has;
export const onMediaFetchFailed = fetchFailures.listen;

// Hashes of our own files that a contact asked for and was not given
// ("media_serve_failed"): gone, unreadable or no longer their bytes.
const serveFailures = hashMarks();
export const mediaServeFailed = serveFailures.mark;
export const serveHasFailed = serveFailures.has;
export const onMediaServeFailed = serveFailures.listen;

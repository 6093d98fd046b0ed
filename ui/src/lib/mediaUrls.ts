import { mediaApi } from '../api';
import { createLogger } from './logger';

const log = createLogger('Media');
const LIMIT = 200;

// Display addresses of stored media by hash, a bounded cache; a hash that
// could not be read is asked again after a "media_fetched" for it.
const urls = new Map<string, Promise<string | null>>();
const listeners = new Set<(hash: string) => void>();

export function mediaUrl(hash: string): Promise<string | null> {
  let known = urls.get(hash);
  if (!known) {
    known = mediaApi.getMediaUrl(hash).then(
      (url) => (typeof url === 'string' && url.startsWith('data:') ? url : null),
      (err: unknown) => {
        log.warn('Failed to resolve media', err);
        return null;
      },
    );
    urls.set(hash, known);
    while (urls.size > LIMIT) urls.delete(urls.keys().next().value!);
  }
  return known;
}

export function mediaArrived(hash: string): void {
  urls.delete(hash);
  listeners.forEach((f) => f(hash));
}

export function onMediaArrived(f: (hash: string) => void): () => void {
  listeners.add(f);
  return () => void listeners.delete(f);
}

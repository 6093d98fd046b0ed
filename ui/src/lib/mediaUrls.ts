import { mediaApi } from '../api';
import { getErrorMessage } from '../api/errors';
import { ByteCache } from './byteCache';
import { createLogger } from './logger';
import { mediaFetchFailed, mediaFetchForgotten } from './mediaFailures';

const log = createLogger('Media');
// Bytes of media held as object addresses at once.
export const MEDIA_CACHE_BYTES = 96 * 1024 * 1024;

// Display addresses of stored media by hash: one object address per hash in
// a cache bounded by bytes; an evicted address is revoked. A hash that could
// not be read is asked again after a "media_fetched" for it; one the program
// could not fetch for good is marked so (mediaFailures).
const cache = new ByteCache<string>(MEDIA_CACHE_BYTES, (url) => URL.revokeObjectURL(url));
const pending = new Map<string, Promise<string | null>>();
const listeners = new Set<(hash: string) => void>();
// Hashes whose cached address has no type of its own (the program named none).
const untyped = new Set<string>();

const NO_TYPE = 'application/octet-stream';
// How the program answers for a missing file whose fetch failed for good.
const FETCH_FAILED = 'Media not found: Media could not be fetched';

// The bytes and type of a "data:<type>;base64,<bytes>" address, or null.
export function decodeDataUrl(url: string): { type: string; bytes: Uint8Array } | null {
  const match = /^data:([^;,]*);base64,(.*)$/s.exec(url);
  if (!match) return null;
  try {
    const text = atob(match[2]);
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    return { type: match[1], bytes };
  } catch {
    return null;
  }
}

// The type an object address is made with: the program's, else the one the
// media row names.
export function blobType(fromProgram: string, fromRow?: string): string {
  const named = (t?: string) => !!t && t !== NO_TYPE;
  if (named(fromProgram)) return fromProgram;
  return named(fromRow) ? (fromRow as string) : NO_TYPE;
}

async function load(hash: string, rowType?: string): Promise<string | null> {
  let data: unknown;
  try {
    data = await mediaApi.getMediaUrl(hash);
  } catch (err) {
    if (getErrorMessage(err).startsWith(FETCH_FAILED)) mediaFetchFailed(hash);
    else log.warn('Failed to resolve media', err);
    return null;
  }
  const decoded = typeof data === 'string' ? decodeDataUrl(data) : null;
  if (!decoded) return null;
  const type = blobType(decoded.type, rowType);
  const url = URL.createObjectURL(new Blob([decoded.bytes as BlobPart], { type }));
  cache.set(hash, url, decoded.bytes.byteLength);
  if (type === NO_TYPE) untyped.add(hash);
  else untyped.delete(hash);
  return url;
}

// The display address of a stored file; `rowType` is the MIME type its media
// row names, given to the bytes when the program names none.
export function mediaUrl(hash: string, rowType?: string): Promise<string | null> {
  const known = cache.get(hash);
  // An address made without a type is made again once a row names one.
  if (known && !(untyped.has(hash) && blobType(NO_TYPE, rowType) !== NO_TYPE)) return Promise.resolve(known);
  let loading = pending.get(hash);
  if (!loading) {
    loading = load(hash, rowType).finally(() => pending.delete(hash));
    pending.set(hash, loading);
  }
  return loading;
}

export function mediaArrived(hash: string): void {
  mediaFetchForgotten(hash);
  cache.delete(hash);
  untyped.delete(hash);
  listeners.forEach((f) => f(hash));
}

export function onMediaArrived(f: (hash: string) => void): () => void {
  listeners.add(f);
  return () => void listeners.delete(f);
}

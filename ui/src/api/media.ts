import { call } from './client';

// The media store.
export const mediaApi = {
  storeMedia: (filePath: string, mimeType: string) => call<string>('store_media', { filePath, mimeType }),
  storeMediaBytes: (data: Uint8Array | number[], mimeType: string) =>
    call<string>('store_media_bytes', { data: Array.from(data), mimeType }),
  // What the bytes are, read as the store reads them; null for no known kind.
  getMediaFileType: (data: Uint8Array) =>
    call<{ kind: string; mimeType: string } | null>('get_media_file_type', { data: Array.from(data) }),
  getMediaUrl: (hash: string) => call<string>('get_media_url', { hash }),
  hasMedia: (hash: string) => call<boolean>('has_media', { hash }),
  preloadMissingMedia: <T = unknown>() => call<T>('preload_missing_media'),
};

// The kinds of media a post or message draws, each with its own element.
export type MediaKind = 'image' | 'video' | 'audio';

const KINDS: readonly string[] = ['image', 'video', 'audio'];

// The kind a post media row names, or null: a row whose type is not known
// until its file is here, or of a kind that is not drawn.
export function rowKind(mediaType: string): MediaKind | null {
  return KINDS.includes(mediaType) ? (mediaType as MediaKind) : null;
}

// A row listed by hash alone: its kind comes with its file.
export function kindPending(m: { mediaType: string; mimeType: string }): boolean {
  return rowKind(m.mediaType) === null && m.mimeType === '';
}

// The kind a MIME type names, or null.
export function mimeKind(mime: string): MediaKind | null {
  return rowKind(mime.split('/')[0]);
}

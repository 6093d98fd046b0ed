// Message text with media markers "[media:{ref}:{mime}]", and the composer's
// attachment rules.
export type MessagePart = { kind: 'text'; text: string } | { kind: 'media'; reference: string; mime: string };

const MARKER = /\[media:([^\]]+):([^\]:]+)\]/g;

export function hasMediaMarker(text: string): boolean {
  return new RegExp(MARKER.source).test(text);
}

export function parseMessageContent(text: string): MessagePart[] {
  const parts: MessagePart[] = [];
  let last = 0;
  const pushText = (t: string) => {
    const trimmed = t.trim();
    if (trimmed) parts.push({ kind: 'text', text: trimmed });
  };
  for (const m of text.matchAll(MARKER)) {
    pushText(text.slice(last, m.index));
    parts.push({ kind: 'media', reference: m[1], mime: m[2] });
    last = m.index + m[0].length;
  }
  pushText(text.slice(last));
  if (parts.length === 0 && text.trim()) parts.push({ kind: 'text', text });
  return parts;
}

export const ACCEPTED_TYPES = ['image/jpeg', 'image/png', 'image/gif', 'image/webp', 'video/mp4', 'video/webm'];
export const MAX_ATTACHMENT_BYTES = 10 * 1024 * 1024;

// A media part from a message resolves only as a stored hash of an accepted
// type; anything else is shown as the marker's text.
export function resolvableMedia(part: MessagePart): part is { kind: 'media'; reference: string; mime: string } {
  return part.kind === 'media' && /^[0-9a-f]{64}$/.test(part.reference) && ACCEPTED_TYPES.includes(part.mime);
}

export function formatFileSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

// Why a chosen file cannot be attached, or null when it can.
export function attachmentRefusal(file: { type: string; size: number }): string | null {
  if (!ACCEPTED_TYPES.includes(file.type)) {
    return 'Unsupported file type. Please select an image (jpg, png, gif, webp) or video (mp4, webm).';
  }
  if (file.size > MAX_ATTACHMENT_BYTES) return `File is too large (${formatFileSize(file.size)}). Maximum size is 10 MB.`;
  return null;
}

export const mediaMarker = (hash: string, mime: string) => `[media:${hash}:${mime}]`;

// The marker's text for a media part shown as text.
export const markerText = (p: { reference: string; mime: string }) => `[media:${p.reference}:${p.mime}]`;

// The bubble's delivery mark for an outgoing message.
export function deliveryMark(m: { status: string; deliveredAt: number | null; readAt: number | null }): string {
  if (m.readAt) return 'Read';
  if (m.deliveredAt || m.status === 'delivered' || m.status === 'read') return 'Delivered';
  if (m.status === 'sending') return 'Sending…';
  if (m.status === 'failed') return 'Failed';
  return 'Pending';
}

// The preview of a contact string: "ostrel://" and the URL-safe Base64 of a
// JSON bundle. Read only for showing who a link names; the backend checks it.
export interface ContactPreview {
  displayName?: string;
  peerId: string;
  bio?: string;
}

const PREFIX = 'ostrel://';

function base64UrlToText(text: string): string {
  let b64 = text.replace(/-/g, '+').replace(/_/g, '/');
  b64 += '='.repeat((4 - (b64.length % 4)) % 4);
  const binary = atob(b64);
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
}

export function parseContactString(text: string): ContactPreview | null {
  try {
    const at = text.indexOf(PREFIX);
    const rest = at < 0 ? text : text.slice(0, at) + text.slice(at + PREFIX.length);
    const bundle: unknown = JSON.parse(base64UrlToText(rest));
    if (typeof bundle !== 'object' || bundle === null) return null;
    const { multiaddr, displayName, bio } = bundle as Record<string, unknown>;
    if (typeof multiaddr !== 'string') return null;
    const peerId = multiaddr.split('/').pop() ?? '';
    const preview: ContactPreview = { peerId };
    if (typeof displayName === 'string') preview.displayName = displayName;
    if (typeof bio === 'string') preview.bio = bio;
    return preview;
  } catch {
    return null;
  }
}

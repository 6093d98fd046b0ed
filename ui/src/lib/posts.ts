// Pure helpers of the wall and the feed: kinds, shared posts, ages, pages.

export type WallKind = 'post' | 'thought' | 'image' | 'video' | 'audio';

export const THOUGHT_LIMIT = 280;
export const MAX_ATTACHMENT_BYTES = 10 * 1024 * 1024;
export const PAGE_SIZE = 50;

const KINDS: readonly string[] = ['thought', 'image', 'video', 'audio'];

// A stored content type as the wall shows it; "text", "shared" and anything
// unknown are plain posts.
export function wallKind(contentType: unknown): WallKind {
  return typeof contentType === 'string' && KINDS.includes(contentType) ? (contentType as WallKind) : 'post';
}

// The content type a wall kind is stored as.
export function storedType(kind: WallKind): string {
  return kind === 'post' ? 'text' : kind;
}

export interface SharedPostInfo {
  authorName: string;
  // The author's peer id where the page knows it; a share read back from its
  // stored text names the author only.
  authorPeerId?: string;
  originalContent: string;
  // The shared post's own visibility; a share never reaches further.
  visibility?: 'public' | 'contacts';
  // The shared post's id, while the page has it: its media go with the share.
  postId?: string;
}

// A share's visibility: the stricter of the original's and the user's default.
export const shareVisibility = (original: 'public' | 'contacts' | undefined, chosen: string): 'public' | 'contacts' =>
  original === 'contacts' || chosen !== 'public' ? 'contacts' : 'public';

const MARK = '[Shared from ';

// The stored text of a share: the comment, a blank line, the marker naming
// the author and the original text quoted line by line.
export function sharedText(comment: string, shared: Pick<SharedPostInfo, 'authorName' | 'originalContent'>): string {
  const name = shared.authorName.replace(/[\]\n\r]/g, ' ');
  const quoted = shared.originalContent ? shared.originalContent.split('\n').map((line) => `> ${line}`).join('\n') : '';
  const marker = `${MARK}${name}]${quoted ? `\n${quoted}` : ''}`;
  const trimmed = comment.trim();
  return trimmed ? `${trimmed}\n\n${marker}` : marker;
}

// A stored share taken apart again: the comment and the shared post; null
// for a text that carries no marker.
export function parseShared(text: string): { comment: string; shared: SharedPostInfo } | null {
  let at: number;
  if (text.startsWith(MARK)) at = 0;
  else {
    const found = text.lastIndexOf(`\n\n${MARK}`);
    if (found < 0) return null;
    at = found + 2;
  }
  const end = text.indexOf(']', at);
  const newline = text.indexOf('\n', at);
  if (end < 0 || (newline >= 0 && newline < end)) return null;
  const authorName = text.slice(at + MARK.length, end);
  const rest = text.slice(end + 1);
  if (rest !== '' && !rest.startsWith('\n')) return null;
  const lines = rest === '' ? [] : rest.slice(1).split('\n');
  if (!lines.every((l) => l.startsWith('> ') || l === '>')) return null;
  return {
    comment: text.slice(0, at).replace(/\n\n$/, ''),
    shared: {
      authorName,
      originalContent: lines.map((l) => l.slice(2)).join('\n'),
    },
  };
}

const dateText = (time: number, now: number) => {
  const d = new Date(time);
  const sameYear = d.getFullYear() === new Date(now).getFullYear();
  return d.toLocaleDateString('en-US', sameYear ? { month: 'short', day: 'numeric' } : { month: 'short', day: 'numeric', year: 'numeric' });
};

// The exact time for a tooltip.
export function exactTime(time: number): string {
  return new Date(time).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}

// A wall or feed card's or a comment's age from a time in milliseconds.
export function formatTimeAgo(time: number, now = Date.now()): string {
  const elapsed = now - time;
  const minutes = Math.floor(elapsed / 60000);
  if (minutes < 1) return 'Just now';
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.floor(elapsed / 3600000);
  if (hours < 24) return `${hours}h ago`;
  const days = Math.floor(elapsed / 86400000);
  if (days < 7) return `${days}d ago`;
  return dateText(time, now);
}

// A board post's age from a time in seconds; the date alone after a week.
export function formatRelativeTime(seconds: number, now = Date.now()): string {
  const m = Math.floor((now - seconds * 1000) / 60000);
  if (m < 1) return 'Just now';
  if (m < 60) return `${m}m ago`;
  const h = Math.floor(m / 60);
  if (h < 24) return `${h}h ago`;
  const d = Math.floor(h / 24);
  if (d < 7) return `${d}d ago`;
  return new Date(seconds * 1000).toLocaleDateString();
}

// Newest first by (time, id), as the backend pages them.
const newer = (a: { t: number; id: string }, b: { t: number; id: string }) => a.t > b.t || (a.t === b.t && a.id > b.id);

// A reload's newest page replaces what it covers; entries of older pages
// loaded before stay behind it. A page shorter than the `limit` it asked for
// covers everything: what it lacks is gone (a deleted post).
export function mergeNewestPage<T>(current: T[], page: T[], key: (x: T) => { t: number; id: string }, limit = 0): T[] {
  if (current.length === 0 || page.length === 0 || page.length < limit) return page;
  const inPage = new Set(page.map((x) => key(x).id));
  const last = key(page[page.length - 1]);
  const older = current.filter((x) => !inPage.has(key(x).id) && newer(last, key(x)));
  return [...page, ...older];
}

// An older page appended behind the list, without entries already held.
export function appendOlderPage<T>(current: T[], page: T[], id: (x: T) => string): T[] {
  const known = new Set(current.map(id));
  return [...current, ...page.filter((x) => !known.has(id(x)))];
}

// Only media the page can show: a 64-hex hash of an image or a video.
export const isMediaHash = (hash: unknown): hash is string => typeof hash === 'string' && /^[0-9a-f]{64}$/.test(hash);

// The composer's character limit of a kind, or null.
export const kindLimit = (kind: WallKind): number | null => (kind === 'thought' ? THOUGHT_LIMIT : null);

// A change of the composer's text is refused when it would pass the kind's
// limit; the text then keeps its former value.
export function acceptText(previous: string, next: string, kind: WallKind): string {
  const limit = kindLimit(kind);
  if (limit === null || next.length <= limit) return next;
  // A key typed at the limit changes nothing; a longer paste is cut to fit
  // (never inside a surrogate pair), and the composer says so.
  if (next.length - previous.length <= 1) return previous;
  let cut = next.slice(0, limit);
  if (/[\uD800-\uDBFF]$/.test(cut)) cut = cut.slice(0, -1);
  return cut.length > previous.length ? cut : previous;
}

// Why a composer cannot publish: null when it can, "empty" when there is
// nothing to publish, else the text to show.
// An Image, Video or Audio post needs an attachment of its kind.
export function publishProblem(text: string, kind: WallKind, attachments: number | readonly { type: string }[]): string | null | 'empty' {
  const list = typeof attachments === 'number' ? null : attachments;
  const count = list ? list.length : (attachments as number);
  if (!text.trim() && count === 0) return 'empty';
  const limit = kindLimit(kind);
  if (limit !== null && text.length > limit) return `Thoughts must be ${limit} characters or less`;
  const medium = { image: 'an image', video: 'a video', audio: 'an audio file' } as Record<string, string>;
  if (kind in medium && list && !list.some((a) => a.type === kind)) {
    return `Add ${medium[kind]} to publish ${kind === 'image' ? 'an Image' : kind === 'video' ? 'a Video' : 'an Audio'} post`;
  }
  return null;
}


// The text the wall's Share button copies: the post's first 100 characters.
export const shareExcerpt = (text: string) => (text.length > 100 ? `${text.slice(0, 100)}...` : text);

// Refusal of a file chosen for a kind its bytes are not.
export function wrongKindText(name: string, kind: 'image' | 'video' | 'audio'): string {
  const wanted = {
    image: 'not a picture. Choose a JPEG, PNG, GIF, WebP or BMP image',
    video: 'not a video. Choose an MP4, WebM, Matroska, Ogg or AVI video',
    audio: 'not a sound file. Choose an MP3, WAV, FLAC, Ogg or M4A file',
  }[kind];
  return `${name} is ${wanted}.`;
}

import type { FeedPost } from '../../../api/feed';
import type { Contact } from '../../../api/types';
import { parseShared, type SharedPostInfo } from '../../../lib/posts';

export interface FeedEntry {
  postId: string;
  content: string;
  // Milliseconds.
  timestamp: number;
  likes: number;
  comments: number;
  author: { peerId: string; name: string; avatarHash: string | null };
  visibility: 'public' | 'contacts';
  // For a share: the post it shares, read back from its stored text; content
  // is then the sharer's comment alone.
  shared?: SharedPostInfo;
}

// The cards of the feed, newest first; an author without a name of their
// own takes the contact's name, else "Unknown".
export function feedEntries(items: FeedPost[], counts: Record<string, number>, contacts: Contact[]): FeedEntry[] {
  const byId = new Map(contacts.map((c) => [c.peerId, c]));
  return items
    .map((p) => {
      const text = p.contentText ?? '';
      const share = p.contentType === 'shared' ? parseShared(text) : null;
      return {
        postId: p.postId,
        content: share ? share.comment : text,
        timestamp: p.createdAt * 1000,
        likes: 0,
        comments: counts[p.postId] ?? 0,
        author: {
          peerId: p.authorPeerId,
          name: p.authorDisplayName || byId.get(p.authorPeerId)?.displayName || 'Unknown',
          avatarHash: byId.get(p.authorPeerId)?.avatarHash ?? null,
        },
        visibility: p.visibility === 'public' ? ('public' as const) : ('contacts' as const),
        shared: share?.shared,
      };
    })
    .sort((a, b) => b.timestamp - a.timestamp || (a.postId < b.postId ? 1 : a.postId > b.postId ? -1 : 0));
}

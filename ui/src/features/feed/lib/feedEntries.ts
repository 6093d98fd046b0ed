import type { FeedPost } from '../../../api/feed';
import type { Contact } from '../../../api/types';

export interface FeedEntry {
  postId: string;
  content: string;
  // Milliseconds.
  timestamp: number;
  likes: number;
  comments: number;
  author: { peerId: string; name: string; avatarHash: string | null };
  visibility: 'public' | 'contacts';
}

// The cards of the feed, newest first; an author without a name of their
// own takes the contact's name, else "Unknown".
export function feedEntries(items: FeedPost[], counts: Record<string, number>, contacts: Contact[]): FeedEntry[] {
  const byId = new Map(contacts.map((c) => [c.peerId, c]));
  return items
    .map((p) => ({
      postId: p.postId,
      content: p.contentText ?? '',
      timestamp: p.createdAt * 1000,
      likes: 0,
      comments: counts[p.postId] ?? 0,
      author: {
        peerId: p.authorPeerId,
        name: p.authorDisplayName || byId.get(p.authorPeerId)?.displayName || 'Unknown',
        avatarHash: byId.get(p.authorPeerId)?.avatarHash ?? null,
      },
      visibility: p.visibility === 'public' ? ('public' as const) : ('contacts' as const),
    }))
    .sort((a, b) => b.timestamp - a.timestamp || (a.postId < b.postId ? 1 : a.postId > b.postId ? -1 : 0));
}

import { call } from './client';

// A post of the feed or of a wall, with its author's name when known.
export interface FeedPost {
  postId: string;
  authorPeerId: string;
  authorDisplayName: string | null;
  contentType: string;
  contentText: string | null;
  visibility: 'public' | 'contacts';
  lamportClock: number;
  createdAt: number;
  updatedAt: number;
  isLocal: boolean;
}

export type ViewPerspective = 'guest' | 'contact' | 'owner';

export interface WallVisibilityStats {
  totalPosts: number;
  publicPosts: number;
  contactsOnlyPosts: number;
  guestVisible: number;
  contactVisible: number;
}

// The feed, walls and relay synchronisation. Pages take the createdAt and
// postId of the last entry shown as beforeTimestamp and beforeId.
export const feedApi = {
  getFeed: (limit?: number, beforeTimestamp?: number, beforeId?: string) =>
    call<FeedPost[]>('get_feed', { limit, beforeTimestamp, beforeId }),
  getWall: (authorPeerId: string, limit?: number, beforeTimestamp?: number, beforeId?: string) =>
    call<FeedPost[]>('get_wall', { authorPeerId, limit, beforeTimestamp, beforeId }),
  getWallPreview: (perspective: ViewPerspective, limit?: number, beforeTimestamp?: number, beforeId?: string) =>
    call<FeedPost[]>('get_wall_preview', { perspective, limit, beforeTimestamp, beforeId }),
  getWallVisibilityStats: () => call<WallVisibilityStats>('get_wall_visibility_stats'),
  syncFromRelay: <T = unknown>() => call<T>('sync_feed_from_relay'),
  syncWallToRelay: <T = unknown>() => call<T>('sync_wall_to_relay'),
  fetchContactWall: <T = unknown>(authorPeerId: string) => call<T>('fetch_contact_wall_from_relay', { authorPeerId }),
};

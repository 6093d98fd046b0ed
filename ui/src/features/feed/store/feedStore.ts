import { create } from 'zustand';

import { commentsApi, feedApi, errorDetail, mediaApi, networkApi } from '../../../api';
import type { Comment } from '../../../api/comments';
import type { FeedPost } from '../../../api/feed';
import { createLogger } from '../../../lib/logger';
import { appendOlderPage, mergeNewestPage, PAGE_SIZE } from '../../../lib/posts';

const log = createLogger('FeedStore');

interface FeedFields {
  feedItems: FeedPost[];
  isSyncingRelay: boolean;
  comments: Record<string, Comment[]>;
  commentCounts: Record<string, number>;
  expandedComments: Set<string>;
  loadingComments: Set<string>;
  // A load has worked at least once.
  loaded: boolean;
  // The text of a failed load, null after one that worked.
  loadError: string | null;
  hasMore: boolean;
  loadingOlder: boolean;
}

interface FeedState extends FeedFields {
  loadFeed(limit?: number): Promise<void>;
  loadOlder(): Promise<void>;
  // Fails when either step fails, so the view can say so.
  refreshFeed(): Promise<void>;
  syncFromRelay(): Promise<void>;
  // Asks connected contacts for new posts and deletions; they arrive as events.
  syncFromContacts(): Promise<void>;
  // A post its author deleted leaves the feed.
  dropPost(postId: string): void;
  toggleComments(postId: string): void;
  loadComments(postId: string): Promise<void>;
  addComment(postId: string, content: string): Promise<void>;
  deleteComment(postId: string, commentId: string): Promise<void>;
  loadCommentCounts(postIds: string[]): Promise<void>;
}

export const initialFeed = (): FeedFields => ({
  feedItems: [],
  isSyncingRelay: false,
  comments: {},
  commentCounts: {},
  expandedComments: new Set(),
  loadingComments: new Set(),
  loaded: false,
  loadError: null,
  hasMore: false,
  loadingOlder: false,
});

const asList = <T>(v: T[] | null | undefined): T[] => (Array.isArray(v) ? v : []);
const pageKey = (p: FeedPost) => ({ t: p.createdAt, id: p.postId });
const ignore = (p: Promise<unknown>) => void p.catch(() => undefined);

function withOut(set: Set<string>, id: string): Set<string> {
  const next = new Set(set);
  next.delete(id);
  return next;
}

export const useFeedStore = create<FeedState>()((set, get) => {
  // The newest page replaces what it covers; older pages stay.
  const takeNewest = (page: FeedPost[]) =>
    set((s) => {
      const feedItems = mergeNewestPage(s.feedItems, page, pageKey, PAGE_SIZE);
      const hasMore = feedItems.length > page.length ? s.hasMore : page.length >= PAGE_SIZE;
      return { feedItems, hasMore, loaded: true, loadError: null };
    });
  const countsFor = (page: FeedPost[]) => {
    if (page.length > 0) void get().loadCommentCounts(page.map((p) => p.postId));
  };
  return {
    ...initialFeed(),
    loadFeed: async (limit = PAGE_SIZE) => {
      try {
        const page = asList(await feedApi.getFeed(limit));
        takeNewest(page);
        countsFor(page);
        ignore(mediaApi.preloadMissingMedia());
      } catch (err) {
        log.error('Failed to load feed', err);
        set({ loadError: errorDetail(err) });
      }
    },
    loadOlder: async () => {
      const { feedItems, loadingOlder, hasMore } = get();
      const last = feedItems[feedItems.length - 1];
      if (!last || loadingOlder || !hasMore) return;
      set({ loadingOlder: true });
      try {
        const page = asList(await feedApi.getFeed(PAGE_SIZE, last.createdAt, last.postId));
        set((s) => ({ feedItems: appendOlderPage(s.feedItems, page, (p) => p.postId), hasMore: page.length >= PAGE_SIZE, loadingOlder: false }));
        countsFor(page);
      } catch (err) {
        log.error('Failed to load feed', err);
        set({ loadingOlder: false });
      }
    },
    refreshFeed: async () => {
      try {
        await networkApi.syncFeed(PAGE_SIZE);
        const page = asList(await feedApi.getFeed(PAGE_SIZE));
        takeNewest(page);
        countsFor(page);
      } catch (err) {
        log.error('Failed to refresh feed', err);
        throw err;
      }
    },
    syncFromRelay: async () => {
      if (get().isSyncingRelay) return;
      set({ isSyncingRelay: true });
      try {
        await feedApi.syncFromRelay();
        takeNewest(asList(await feedApi.getFeed(PAGE_SIZE)));
        ignore(mediaApi.preloadMissingMedia());
      } catch (err) {
        log.warn('Failed to sync feed from relay', err);
      } finally {
        set({ isSyncingRelay: false });
      }
    },
    syncFromContacts: async () => {
      try {
        await networkApi.syncFeed();
      } catch (err) {
        log.warn('Failed to sync feed from contacts', err);
      }
    },
    dropPost: (postId) => set((s) => ({ feedItems: s.feedItems.filter((p) => p.postId !== postId) })),
    toggleComments: (postId) => {
      const { expandedComments, comments } = get();
      if (expandedComments.has(postId)) {
        set({ expandedComments: withOut(expandedComments, postId) });
        return;
      }
      set({ expandedComments: new Set(expandedComments).add(postId) });
      if (!(postId in comments)) void get().loadComments(postId);
    },
    loadComments: async (postId) => {
      if (get().loadingComments.has(postId)) return;
      set((s) => ({ loadingComments: new Set(s.loadingComments).add(postId) }));
      try {
        const list = asList(await commentsApi.getComments(postId));
        set((s) => ({
          comments: { ...s.comments, [postId]: list },
          commentCounts: { ...s.commentCounts, [postId]: list.length },
          loadingComments: withOut(s.loadingComments, postId),
        }));
      } catch (err) {
        log.error('Failed to load comments', err);
        set((s) => ({ loadingComments: withOut(s.loadingComments, postId) }));
      }
    },
    addComment: async (postId, content) => {
      let comment: Comment;
      try {
        comment = await commentsApi.addComment(postId, content);
      } catch (err) {
        log.error('Failed to add comment', err);
        throw err;
      }
      set((s) => ({
        comments: { ...s.comments, [postId]: [...(s.comments[postId] ?? []), comment] },
        commentCounts: { ...s.commentCounts, [postId]: (s.commentCounts[postId] ?? 0) + 1 },
      }));
    },
    deleteComment: async (postId, commentId) => {
      try {
        await commentsApi.deleteComment(commentId);
      } catch (err) {
        log.error('Failed to delete comment', err);
        throw err;
      }
      set((s) => {
        const list = s.comments[postId];
        const had = list?.some((c) => c.commentId === commentId) ?? true;
        return {
          comments: list ? { ...s.comments, [postId]: list.filter((c) => c.commentId !== commentId) } : s.comments,
          commentCounts: had ? { ...s.commentCounts, [postId]: Math.max(0, (s.commentCounts[postId] ?? 0) - 1) } : s.commentCounts,
        };
      });
    },
    loadCommentCounts: async (postIds) => {
      try {
        const counts = asList(await commentsApi.getCommentCounts(postIds));
        set((s) => {
          const next = { ...s.commentCounts };
          for (const c of counts) if (typeof c?.postId === 'string' && typeof c.count === 'number') next[c.postId] = c.count;
          return { commentCounts: next };
        });
      } catch (err) {
        log.error('Failed to load comment counts', err);
      }
    },
  };
});

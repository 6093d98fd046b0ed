import { create } from 'zustand';

import { feedApi, errorDetail, mediaApi, postsApi } from '../api';
import type { Post, PostMedia } from '../api/posts';
import { createLogger } from '../lib/logger';
import { kindPending, rowKind, type MediaKind } from '../lib/mediaKinds';
import { mediaUrl } from '../lib/mediaUrls';
import {
  appendOlderPage,
  isMediaHash,
  mergeNewestPage,
  PAGE_SIZE,
  parseShared,
  sharedText,
  shareVisibility,
  storedType,
  wallKind,
  type SharedPostInfo,
  type WallKind,
} from '../lib/posts';
import { useSettingsStore } from './settingsStore';

const log = createLogger('WallStore');

export interface WallMedia {
  // Null for a file whose row waits for its type.
  type: MediaKind | null;
  url: string;
  name?: string;
  // The stored file's hash, where the file is a stored one.
  hash?: string;
}

export interface WallEntry {
  postId: string;
  content: string;
  contentType: WallKind;
  // Milliseconds.
  timestamp: number;
  likes: number;
  comments: number;
  liked: boolean;
  media?: WallMedia[];
  authorPeerId: string;
  visibility: string;
  lamportClock: number;
  sharedFrom?: SharedPostInfo;
}

// A file chosen in the composer: its local object address for the preview
// and the file itself, whose bytes are stored when the post is published.
export interface ComposerAttachment {
  type: MediaKind;
  url: string;
  name: string;
  file?: Blob;
}

// Progress of storing a new post's attachments: `done` of `total` handled.
export type StoreProgress = (done: number, total: number) => void;

interface WallFields {
  posts: WallEntry[];
  isLoading: boolean;
  editingPostId: string | null;
  // A load has worked at least once.
  loaded: boolean;
  // The text of a failed load, null after one that worked.
  loadError: string | null;
  // Older posts may remain behind the last loaded one.
  hasMore: boolean;
  loadingOlder: boolean;
}

interface WallState extends WallFields {
  loadPosts(): Promise<void>;
  loadOlderPosts(): Promise<void>;
  createPost(text: string, kind?: WallKind, attachments?: ComposerAttachment[], onProgress?: StoreProgress): Promise<void>;
  shareToWall(comment: string, shared: SharedPostInfo): Promise<void>;
  updatePost(postId: string, text: string): Promise<void>;
  deletePost(postId: string): Promise<void>;
  setEditingPost(postId: string | null): void;
  likePost(postId: string): void;
}

export const initialWall: WallFields = {
  posts: [],
  isLoading: false,
  editingPostId: null,
  loaded: false,
  loadError: null,
  hasMore: false,
  loadingOlder: false,
};

// A stored media hash as a displayable address, or empty text. Addresses of
// the page's own new entries pass as they are; anything else must be a
// stored file's hash, resolved once per hash (typed as `rowType` when the
// program names no type for it).
export async function resolveMediaUrl(value: string, rowType?: string): Promise<string> {
  if (value.startsWith('blob:') || value.startsWith('data:')) return value;
  if (!isMediaHash(value)) {
    log.warn('Could not resolve media URL for hash:', value);
    return '';
  }
  const url = await mediaUrl(value, rowType);
  if (!url) log.warn('Could not resolve media URL for hash:', value);
  return url ?? '';
}

// A post's image, video and audio rows (and rows that wait for their type)
// with their stored files' addresses; none when nothing resolves. Whether the
// bytes are of the row's kind is checked where they are drawn.
async function toWallMedia(mediaList?: PostMedia[] | null): Promise<WallMedia[] | undefined> {
  if (!Array.isArray(mediaList) || mediaList.length === 0) return undefined;
  const items = await Promise.all(
    mediaList.map(async (m): Promise<WallMedia | null> => {
      const type = rowKind(m.mediaType);
      if (!type && !kindPending(m)) return null;
      const url = await resolveMediaUrl(String(m.mediaHash), m.mimeType);
      return url ? { type, url, name: m.fileName, hash: String(m.mediaHash) } : null;
    }),
  );
  const kept = items.filter((m): m is WallMedia => m !== null);
  return kept.length > 0 ? kept : undefined;
}

export async function toWallEntry(post: Post, mediaList?: PostMedia[] | null): Promise<WallEntry> {
  const media = await toWallMedia(mediaList);
  const text = post.contentText ?? '';
  const share = post.contentType === 'shared' ? parseShared(text) : null;
  return {
    postId: post.postId,
    content: share ? share.comment : text,
    contentType: wallKind(post.contentType),
    timestamp: post.createdAt * 1000,
    likes: 0,
    comments: 0,
    liked: false,
    media,
    authorPeerId: post.authorPeerId,
    visibility: post.visibility,
    lamportClock: post.lamportClock,
    sharedFrom: share?.shared,
  };
}

async function toEntries(list: Post[] | null): Promise<WallEntry[]> {
  const posts = Array.isArray(list) ? list : [];
  return Promise.all(
    posts.map(async (post) => {
      const media = await postsApi.getPostMedia(post.postId).catch(() => null);
      return toWallEntry(post, media);
    }),
  );
}

const pageKey = (e: WallEntry) => ({ t: e.timestamp, id: e.postId });

// Reads the bytes behind a composer attachment.
async function attachmentBytes(a: ComposerAttachment): Promise<{ bytes: Uint8Array; type: string }> {
  const blob = a.file ?? (await (await fetch(a.url)).blob());
  return { bytes: new Uint8Array(await blob.arrayBuffer()), type: blob.type };
}

// The shared post's pictures and videos, attached to the share under the
// same hashes so they travel with it; a row that cannot be copied is left out.
async function shareMedia(originalId: string, shareId: string): Promise<PostMedia[]> {
  const rows = await postsApi.getPostMedia(originalId).catch(() => null);
  const copied: PostMedia[] = [];
  for (const m of Array.isArray(rows) ? rows : []) {
    if (!isMediaHash(m.mediaHash)) continue;
    try {
      await postsApi.addPostMedia(shareId, m.mediaHash, m.mediaType, m.mimeType, m.fileName, m.fileSize, m.width, m.height, m.durationSeconds, copied.length);
      copied.push({ ...m, postId: shareId, sortOrder: copied.length });
    } catch (err) {
      log.warn(`Failed to store media ${copied.length} for post ${shareId}`, err);
    }
  }
  return copied;
}

function failed(message: string) {
  return (err: unknown): never => {
    log.error(message, err);
    throw err;
  };
}

export const useWallStore = create<WallState>()((set, get) => ({
  ...initialWall,
  loadPosts: async () => {
    set({ isLoading: true });
    try {
      const entries = await toEntries(await postsApi.getMyPosts(PAGE_SIZE));
      set((s) => {
        const posts = mergeNewestPage(s.posts, entries, pageKey, PAGE_SIZE);
        // Older pages loaded before keep their own answer to "more?".
        const hasMore = posts.length > entries.length ? s.hasMore : entries.length >= PAGE_SIZE;
        return { posts, hasMore, isLoading: false, loaded: true, loadError: null };
      });
    } catch (err) {
      log.error('Failed to load posts', err);
      set({ isLoading: false, loadError: errorDetail(err) });
    }
  },
  loadOlderPosts: async () => {
    const { posts, loadingOlder, hasMore } = get();
    const last = posts[posts.length - 1];
    if (!last || loadingOlder || !hasMore) return;
    set({ loadingOlder: true });
    try {
      // Local entries of a new post have no backend time of their own yet.
      const entries = await toEntries(await postsApi.getMyPosts(PAGE_SIZE, Math.floor(last.timestamp / 1000), last.postId));
      set((s) => ({ posts: appendOlderPage(s.posts, entries, (e) => e.postId), hasMore: entries.length >= PAGE_SIZE, loadingOlder: false }));
    } catch (err) {
      log.error('Failed to load posts', err);
      set({ loadingOlder: false });
    }
  },
  createPost: async (text, kind = 'post', attachments = [], onProgress) => {
    const visibility = useSettingsStore.getState().defaultVisibility;
    const created = await postsApi.createPost(storedType(kind), text, visibility).catch(failed('Failed to create post'));
    const entry: WallEntry = {
      postId: created.postId,
      content: text,
      contentType: kind,
      timestamp: created.createdAt * 1000,
      likes: 0,
      comments: 0,
      liked: false,
      media: attachments.length > 0 ? attachments.map(({ type, url, name }) => ({ type, url, name })) : undefined,
      authorPeerId: '',
      visibility,
      lamportClock: 0,
    };
    set((s) => ({ posts: [entry, ...s.posts] }));
    for (const [i, a] of attachments.entries()) {
      onProgress?.(i, attachments.length);
      try {
        const { bytes, type } = await attachmentBytes(a);
        const mimeType = type || (a.type === 'image' ? 'image/jpeg' : a.type === 'audio' ? 'audio/mpeg' : 'video/mp4');
        const hash = await mediaApi.storeMediaBytes(bytes, mimeType);
        await postsApi.addPostMedia(created.postId, hash, a.type, mimeType, a.name || `media-${i}`, bytes.length, null, null, null, i);
      } catch (err) {
        log.warn(`Failed to store media ${i} for post ${created.postId}`, err);
      }
    }
    if (attachments.length > 0) onProgress?.(attachments.length, attachments.length);
    feedApi.syncWallToRelay().catch((err: unknown) => log.warn('Failed to sync post to relay (saved locally)', err));
  },
  shareToWall: async (comment, shared) => {
    const visibility = shareVisibility(shared.visibility, useSettingsStore.getState().defaultVisibility);
    let created;
    try {
      created = await postsApi.createPost('shared', sharedText(comment, shared), visibility);
    } catch (err) {
      console.error('Failed to share post:', err);
      throw err;
    }
    const media = shared.postId ? await shareMedia(shared.postId, created.postId) : [];
    const entry: WallEntry = {
      postId: created.postId,
      content: comment.trim(),
      contentType: 'post',
      timestamp: created.createdAt * 1000,
      likes: 0,
      comments: 0,
      liked: false,
      media: await toWallMedia(media),
      authorPeerId: '',
      visibility,
      lamportClock: 0,
      sharedFrom: shared,
    };
    set((s) => ({ posts: [entry, ...s.posts] }));
  },
  updatePost: async (postId, text) => {
    // A share keeps its marker and the quoted original under the new comment.
    const shared = get().posts.find((p) => p.postId === postId)?.sharedFrom;
    const stored = shared ? sharedText(text, shared) : text;
    await postsApi.updatePost(postId, stored).catch(failed('Failed to update post'));
    set((s) => ({ posts: s.posts.map((p) => (p.postId === postId ? { ...p, content: text } : p)), editingPostId: null }));
  },
  deletePost: async (postId) => {
    await postsApi.deletePost(postId).catch(failed('Failed to delete post'));
    set((s) => ({ posts: s.posts.filter((p) => p.postId !== postId) }));
  },
  setEditingPost: (postId) => set({ editingPostId: postId }),
  likePost: (postId) =>
    set((s) => ({
      posts: s.posts.map((p) => (p.postId === postId ? { ...p, liked: !p.liked, likes: p.likes + (p.liked ? -1 : 1) } : p)),
    })),
}));

import { call } from './client';

// Posts on the local wall.
export const postsApi = {
  createPost: <T = unknown>(contentType: string, contentText?: string | null, visibility?: string) =>
    call<T>('create_post', { contentType, contentText, visibility }),
  updatePost: <T = unknown>(postId: string, contentText?: string | null) =>
    call<T>('update_post', { postId, contentText }),
  deletePost: (postId: string) => call<void>('delete_post', { postId }),
  getPost: <T = unknown>(postId: string) => call<T>('get_post', { postId }),
  getMyPosts: <T = unknown>(limit?: number, beforeTimestamp?: number) =>
    call<T>('get_my_posts', { limit, beforeTimestamp }),
  getPostsByAuthor: <T = unknown>(authorPeerId: string, limit?: number, beforeTimestamp?: number) =>
    call<T>('get_posts_by_author', { authorPeerId, limit, beforeTimestamp }),
  addPostMedia: <T = unknown>(
    postId: string,
    mediaHash: string,
    mediaType: string,
    mimeType: string,
    fileName: string | null,
    fileSize: number | null,
    width: number | null,
    height: number | null,
    durationSeconds: number | null,
    sortOrder: number,
  ) =>
    call<T>('add_post_media', {
      params: { postId, mediaHash, mediaType, mimeType, fileName, fileSize, width, height, durationSeconds, sortOrder },
    }),
  getPostMedia: <T = unknown>(postId: string) => call<T>('get_post_media', { postId }),
};

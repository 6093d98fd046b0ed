import { call } from './client';

// A stored post; every key is always present.
export interface Post {
  postId: string;
  authorPeerId: string;
  contentType: string;
  contentText: string | null;
  visibility: 'public' | 'contacts';
  lamportClock: number;
  createdAt: number;
  updatedAt: number;
  deletedAt: number | null;
  isLocal: boolean;
}

// One media row of a post.
export interface PostMedia {
  id: number;
  postId: string;
  mediaHash: string;
  mediaType: string;
  mimeType: string;
  fileName: string;
  fileSize: number;
  width: number | null;
  height: number | null;
  durationSeconds: number | null;
  sortOrder: number;
}

export interface CreatePostResponse {
  postId: string;
  createdAt: number;
}

// What add_post_media takes; sortOrder defaults to 0, mediaHash is 64 hex digits.
export interface AddPostMediaParams {
  postId: string;
  mediaHash: string;
  mediaType: string;
  mimeType: string;
  fileName: string;
  fileSize: number;
  width?: number | null;
  height?: number | null;
  durationSeconds?: number | null;
  sortOrder?: number | null;
}

// The likes of one post, with snake_case keys.
export interface PostLikes {
  post_id: string;
  total_likes: number;
  user_has_liked: boolean;
}

// Posts on the local wall. Pages take the createdAt and postId of the last
// entry shown as beforeTimestamp and beforeId.
export const postsApi = {
  // Only exactly "public" makes a public post.
  createPost: (contentType: string, contentText?: string | null, visibility?: string) =>
    call<CreatePostResponse>('create_post', { contentType, contentText, visibility }),
  updatePost: (postId: string, contentText?: string | null) => call<null>('update_post', { postId, contentText }),
  deletePost: (postId: string) => call<null>('delete_post', { postId }),
  getPost: (postId: string) => call<Post | null>('get_post', { postId }),
  getMyPosts: (limit?: number, beforeTimestamp?: number, beforeId?: string) =>
    call<Post[]>('get_my_posts', { limit, beforeTimestamp, beforeId }),
  getPostsByAuthor: (authorPeerId: string, limit?: number, beforeTimestamp?: number, beforeId?: string) =>
    call<Post[]>('get_posts_by_author', { authorPeerId, limit, beforeTimestamp, beforeId }),
  addPostMedia: (
    postId: string,
    mediaHash: string,
    mediaType: string,
    mimeType: string,
    fileName: string,
    fileSize: number,
    width: number | null,
    height: number | null,
    durationSeconds: number | null,
    sortOrder: number,
  ) => {
    const params: AddPostMediaParams = {
      postId, mediaHash, mediaType, mimeType, fileName, fileSize, width, height, durationSeconds, sortOrder,
    };
    return call<null>('add_post_media', { params });
  },
  getPostMedia: (postId: string) => call<PostMedia[]>('get_post_media', { postId }),
};

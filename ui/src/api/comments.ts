import { call } from './client';

export interface Comment {
  id: number;
  commentId: string;
  postId: string;
  authorPeerId: string;
  authorName: string;
  content: string;
  createdAt: number;
  deletedAt: number | null;
}

export interface CommentCount {
  postId: string;
  count: number;
}

// Comments on posts, kept on this device.
export const commentsApi = {
  // The content is trimmed; an empty one is refused.
  addComment: (postId: string, content: string) => call<Comment>('add_comment', { postId, content }),
  getComments: (postId: string) => call<Comment[]>('get_comments', { postId }),
  // True when this call deleted it, false when it was deleted already.
  deleteComment: (commentId: string) => call<boolean>('delete_comment', { commentId }),
  getCommentCounts: (postIds: string[]) => call<CommentCount[]>('get_comment_counts', { postIds }),
};

import { call } from './client';

// Comments on posts.
export const commentsApi = {
  addComment: <T = unknown>(postId: string, content: string) => call<T>('add_comment', { postId, content }),
  getComments: <T = unknown>(postId: string) => call<T>('get_comments', { postId }),
  deleteComment: (commentId: string) => call<void>('delete_comment', { commentId }),
  getCommentCounts: <T = unknown>(postIds: string[]) => call<T>('get_comment_counts', { postIds }),
};

import { call } from './client';

// Communities and boards on relays.
export const boardsApi = {
  getCommunities: <T = unknown>() => call<T>('get_communities'),
  joinCommunity: <T = unknown>(relayAddress: string) => call<T>('join_community', { relayAddress }),
  leaveCommunity: (relayPeerId: string) => call<void>('leave_community', { relayPeerId }),
  getBoards: <T = unknown>(relayPeerId: string) => call<T>('get_boards', { relayPeerId }),
  getBoardPosts: <T = unknown>(relayPeerId: string, boardId: string, limit?: number, beforeTimestamp?: number) =>
    call<T>('get_board_posts', { relayPeerId, boardId, limit, beforeTimestamp }),
  submitBoardPost: <T = unknown>(relayPeerId: string, boardId: string, contentText: string) =>
    call<T>('submit_board_post', { relayPeerId, boardId, contentText }),
  deleteBoardPost: (relayPeerId: string, postId: string) => call<void>('delete_board_post', { relayPeerId, postId }),
  syncBoard: (relayPeerId: string, boardId: string) => call<void>('sync_board', { relayPeerId, boardId }),
};

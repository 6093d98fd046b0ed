import { call } from './client';

// A joined relay community.
export interface Community {
  relayPeerId: string;
  relayAddress: string;
  communityName: string | null;
  joinedAt: number;
  lastSyncAt: number | null;
}

export interface BoardSummary {
  boardId: string;
  relayPeerId: string;
  name: string;
  description: string | null;
  isDefault: boolean;
}

// A cached board post; createdAt in seconds.
export interface BoardPost {
  postId: string;
  boardId: string;
  relayPeerId: string;
  authorPeerId: string;
  authorDisplayName: string | null;
  // Our own name for the author when the author is a contact.
  authorContactName: string | null;
  contentType: string;
  contentText: string | null;
  lamportClock: number;
  createdAt: number;
}

// Communities and boards on relays. Pages take the createdAt and postId of
// the last post shown as beforeTimestamp and beforeId.
export const boardsApi = {
  getCommunities: () => call<Community[]>('get_communities'),
  joinCommunity: <T = unknown>(relayAddress: string) => call<T>('join_community', { relayAddress }),
  leaveCommunity: (relayPeerId: string) => call<void>('leave_community', { relayPeerId }),
  getBoards: (relayPeerId: string) => call<BoardSummary[]>('get_boards', { relayPeerId }),
  getBoardPosts: (relayPeerId: string, boardId: string, limit?: number, beforeTimestamp?: number, beforeId?: string) =>
    call<BoardPost[]>('get_board_posts', { relayPeerId, boardId, limit, beforeTimestamp, beforeId }),
  submitBoardPost: <T = unknown>(relayPeerId: string, boardId: string, contentText: string) =>
    call<T>('submit_board_post', { relayPeerId, boardId, contentText }),
  deleteBoardPost: (relayPeerId: string, postId: string) => call<void>('delete_board_post', { relayPeerId, postId }),
  // older: the relay's page before the oldest cached post, arriving as board_posts_received.
  syncBoard: (relayPeerId: string, boardId: string, older?: boolean) =>
    call<void>('sync_board', older ? { relayPeerId, boardId, older } : { relayPeerId, boardId }),
};

import { create } from 'zustand';

import { boardsApi, errorDetail } from '../../../api';
import type { BoardPost, BoardSummary, Community } from '../../../api/boards';
import { shortPeerId } from '../../../lib/names';
import { appendOlderPage, PAGE_SIZE } from '../../../lib/posts';

interface BoardsFields {
  communities: Community[];
  boards: BoardSummary[];
  boardPosts: BoardPost[];
  activeCommunity: Community | null;
  activeBoard: BoardSummary | null;
  isLoading: boolean;
  error: string | null;
  // The failure of the last communities load, shown with Retry.
  loadError: string | null;
  hasMore: boolean;
  loadingOlder: boolean;
  // A relay's older page asked for, not arrived yet.
  olderAsked: boolean;
  // Why a join failed, by relay peer id, until it is retried or left.
  joinErrors: Record<string, string>;
  // Relays joined by the user whose answer has not come yet.
  joining: string[];
  // Why the join form's last address was refused, until it is edited.
  joinProblem: string | null;
}

interface BoardsState extends BoardsFields {
  loadCommunities(): Promise<void>;
  joinCommunity(address: string): Promise<void>;
  leaveCommunity(relayPeerId: string): Promise<void>;
  selectCommunity(community: Community): Promise<void>;
  selectBoard(board: BoardSummary): Promise<void>;
  loadBoardPosts(limit?: number): Promise<void>;
  loadOlderPosts(): Promise<void>;
  submitPost(text: string): Promise<void>;
  deletePost(postId: string): Promise<void>;
  refreshBoard(): Promise<void>;
  // The boards of the active community again, keeping the chosen board.
  reloadBoards(): Promise<void>;
  // A relay's page of the board arrived (post_count posts).
  boardPageArrived(postCount: number): Promise<void>;
  // A relay's failure: on its card when it answers a join of ours. True when
  // it ended a join of ours.
  noteJoinError(relayPeerId: string, error: string): boolean;
  // A relay answered with its boards: a join of it succeeded. True when it
  // ended a join of ours.
  joinAnswered(relayPeerId: string): boolean;
  clearJoinProblem(): void;
}

export const initialBoards: BoardsFields = {
  communities: [],
  boards: [],
  boardPosts: [],
  activeCommunity: null,
  activeBoard: null,
  isLoading: false,
  error: null,
  loadError: null,
  hasMore: false,
  loadingOlder: false,
  olderAsked: false,
  joinErrors: {},
  joining: [],
  joinProblem: null,
};

// The relay's peer id in a community address: its last /p2p/ part.
export const relayOfAddress = (address: string): string | null => {
  const parts = address.split('/');
  const at = parts.lastIndexOf('p2p');
  return at >= 0 && parts[at + 1] ? parts[at + 1] : null;
};
const withoutKey = (errors: Record<string, string>, key: string | null) => {
  if (!key || !(key in errors)) return errors;
  const { [key]: _gone, ...rest } = errors;
  return rest;
};

const asList = <T>(v: T[] | null | undefined): T[] => (Array.isArray(v) ? v : []);

// How a board card names its author: a contact by our name for them; anyone
// else by the name they chose with their short peer id beside it, so that
// nobody passes for a contact.
export const boardAuthor = (post: Pick<BoardPost, 'authorPeerId' | 'authorDisplayName' | 'authorContactName'>) => {
  const short = shortPeerId(post.authorPeerId);
  const contact = post.authorContactName || null;
  const name = contact ?? (post.authorDisplayName || short);
  const beside = contact || !post.authorDisplayName ? null : short;
  const initials = (contact || post.authorDisplayName || post.authorPeerId).slice(0, 2).toUpperCase();
  return { name, beside, initials };
};

// The default board, else the first.
export const chooseBoard = (boards: BoardSummary[]): BoardSummary | null => boards.find((b) => b.isDefault === true) ?? boards[0] ?? null;

export const useBoardsStore = create<BoardsState>()((set, get) => {
  // Logs a failure and shows its text in the banner.
  const fail = (line: string, err: unknown, extra: Partial<BoardsFields> = {}) => {
    console.error(line, err);
    set({ error: errorDetail(err), ...extra });
  };
  const active = () => {
    const { activeCommunity, activeBoard } = get();
    return activeCommunity && activeBoard ? { relay: activeCommunity.relayPeerId, board: activeBoard.boardId } : null;
  };
  // Posts of the board asked for, if it is still the active one.
  const takePosts = (relay: string, board: string, posts: BoardPost[]) => {
    const now = active();
    if (now?.relay !== relay || now.board !== board) return;
    // A short cache still has the relay's older pages behind it.
    set({ boardPosts: posts, hasMore: posts.length > 0, olderAsked: false });
  };
  return {
    ...initialBoards,
    loadCommunities: async () => {
      set({ isLoading: true, error: null });
      try {
        set({ communities: asList(await boardsApi.getCommunities()), isLoading: false, loadError: null });
      } catch (err) {
        fail('Failed to load communities:', err, { isLoading: false, loadError: errorDetail(err) });
      }
    },
    joinCommunity: async (address) => {
      const relay = relayOfAddress(address);
      set((st) => ({
        isLoading: true,
        error: null,
        joinProblem: null,
        joinErrors: withoutKey(st.joinErrors, relay),
        joining: relay && !st.joining.includes(relay) ? [...st.joining, relay] : st.joining,
      }));
      try {
        await boardsApi.joinCommunity(address);
        set({ communities: asList(await boardsApi.getCommunities()), isLoading: false });
      } catch (err) {
        if (relay) set((st) => ({ joinErrors: { ...st.joinErrors, [relay]: errorDetail(err).slice(0, 500) } }));
        // The form shows why, under the address; the banner stays clear.
        console.error('Failed to join community:', err);
        set({ isLoading: false, joinProblem: `Failed to join: ${errorDetail(err)}`.slice(0, 600) });
        throw err;
      }
    },
    clearJoinProblem: () => set((st) => (st.joinProblem === null ? st : { joinProblem: null })),
    noteJoinError: (relayPeerId, error) => {
      if (!get().joining.includes(relayPeerId)) return false;
      set((st) => ({
        joinErrors: { ...st.joinErrors, [relayPeerId]: error.slice(0, 500) },
        joining: st.joining.filter((r) => r !== relayPeerId),
      }));
      return true;
    },
    joinAnswered: (relayPeerId) => {
      if (!get().joining.includes(relayPeerId)) return false;
      set((st) => ({ joining: st.joining.filter((r) => r !== relayPeerId) }));
      return true;
    },
    leaveCommunity: async (relayPeerId) => {
      try {
        await boardsApi.leaveCommunity(relayPeerId);
        const communities = asList(await boardsApi.getCommunities());
        set((st) => ({
          communities,
          joinErrors: withoutKey(st.joinErrors, relayPeerId),
          joining: st.joining.filter((r) => r !== relayPeerId),
        }));
        if (get().activeCommunity?.relayPeerId === relayPeerId) {
          set({ activeCommunity: null, boards: [], boardPosts: [], activeBoard: null, hasMore: false });
        }
      } catch (err) {
        fail('Failed to leave community:', err);
        throw err;
      }
    },
    selectCommunity: async (community) => {
      set({ activeCommunity: community, activeBoard: null, boards: [], boardPosts: [], isLoading: true, error: null, hasMore: false });
      try {
        const boards = asList(await boardsApi.getBoards(community.relayPeerId));
        if (get().activeCommunity?.relayPeerId !== community.relayPeerId) return;
        const board = chooseBoard(boards);
        set({ boards, activeBoard: board, isLoading: false });
        if (board) await get().loadBoardPosts();
      } catch (err) {
        fail('Failed to load boards:', err, { isLoading: false });
      }
    },
    selectBoard: async (board) => {
      set({ activeBoard: board, boardPosts: [], hasMore: false });
      await get().loadBoardPosts();
    },
    loadBoardPosts: async (limit = PAGE_SIZE) => {
      const at = active();
      if (!at) return;
      set({ isLoading: true, error: null });
      try {
        takePosts(at.relay, at.board, asList(await boardsApi.getBoardPosts(at.relay, at.board, limit)));
        set({ isLoading: false });
      } catch (err) {
        fail('Failed to load board posts:', err, { isLoading: false });
      }
    },
    loadOlderPosts: async () => {
      const at = active();
      const { boardPosts, loadingOlder, hasMore, olderAsked } = get();
      const last = boardPosts[boardPosts.length - 1];
      if (!at || !last || loadingOlder || !hasMore || olderAsked) return;
      set({ loadingOlder: true });
      try {
        const page = asList(await boardsApi.getBoardPosts(at.relay, at.board, PAGE_SIZE, last.createdAt, last.postId));
        const now = active();
        if (now?.relay === at.relay && now.board === at.board) {
          set((s) => ({ boardPosts: appendOlderPage(s.boardPosts, page, (p) => p.postId) }));
          // Past the cached posts: the relay's page before the oldest one.
          if (page.length < PAGE_SIZE) {
            set({ olderAsked: true });
            await boardsApi.syncBoard(at.relay, at.board, true);
          }
        }
      } catch (err) {
        set({ olderAsked: false, hasMore: false });
        fail('Failed to load board posts:', err);
      } finally {
        set({ loadingOlder: false });
      }
    },
    boardPageArrived: async (postCount) => {
      if (!get().olderAsked) {
        await get().loadBoardPosts();
        return;
      }
      set({ olderAsked: false, hasMore: postCount > 0 });
      if (postCount > 0) await get().loadOlderPosts();
    },
    submitPost: async (text) => {
      const at = active();
      if (!at) return;
      try {
        await boardsApi.submitBoardPost(at.relay, at.board, text);
        await boardsApi.syncBoard(at.relay, at.board);
      } catch (err) {
        fail('Failed to submit post:', err);
        throw err;
      }
      await get().loadBoardPosts();
    },
    deletePost: async (postId) => {
      const community = get().activeCommunity;
      if (!community) return;
      try {
        await boardsApi.deleteBoardPost(community.relayPeerId, postId);
      } catch (err) {
        fail('Failed to delete post:', err);
        throw err;
      }
      set((s) => ({ boardPosts: s.boardPosts.filter((p) => p.postId !== postId) }));
    },
    refreshBoard: async () => {
      const at = active();
      if (!at) return;
      set({ isLoading: true, error: null });
      try {
        await boardsApi.syncBoard(at.relay, at.board);
        takePosts(at.relay, at.board, asList(await boardsApi.getBoardPosts(at.relay, at.board, PAGE_SIZE)));
        set({ isLoading: false });
      } catch (err) {
        fail('Failed to refresh board:', err, { isLoading: false });
      }
    },
    reloadBoards: async () => {
      const community = get().activeCommunity;
      if (!community) return;
      try {
        const boards = asList(await boardsApi.getBoards(community.relayPeerId));
        if (get().activeCommunity?.relayPeerId !== community.relayPeerId) return;
        const kept = boards.find((b) => b.boardId === get().activeBoard?.boardId);
        const board = kept ?? chooseBoard(boards);
        set({ boards, activeBoard: board });
        if (board && !kept) await get().loadBoardPosts();
      } catch (err) {
        fail('Failed to load boards:', err);
      }
    },
  };
});

import toast from 'react-hot-toast';

import { useBoardsStore } from '../features/boards/store/boardsStore';
import { addEventRows } from './eventBridge';

const text = (v: unknown): string => (typeof v === 'string' ? v : String(v));
const boards = () => useBoardsStore.getState();
const isActive = (relay: unknown) => typeof relay === 'string' && boards().activeCommunity?.relayPeerId === relay;

// Board events reload what the boards view shows of that relay; fields are
// untrusted values.
addEventRows({
  board_list_received: {
    log: (e) => `[Network] Board list received from ${text(e.relay_peer_id)}: ${text(e.board_count)} boards`,
    act: (e) => {
      // A join is told only once the relay has answered as a community.
      if (typeof e.relay_peer_id === 'string' && boards().joinAnswered(e.relay_peer_id)) toast.success('Joined community');
      if (isActive(e.relay_peer_id)) void boards().reloadBoards();
    },
  },
  board_posts_received: {
    log: (e) => `[Network] Board posts received from ${text(e.relay_peer_id)}: ${text(e.post_count)} posts`,
    act: (e) =>
      isActive(e.relay_peer_id) && e.board_id === boards().activeBoard?.boardId &&
      void boards().boardPageArrived(typeof e.post_count === 'number' ? e.post_count : 0),
  },
  community_auto_joined: {
    log: (e) => `[Network] Community joined: ${text(e.relay_peer_id)}`,
    act: () => void boards().loadCommunities(),
  },
  board_sync_error: {
    log: (e) => `[Network] Board sync error from ${text(e.relay_peer_id)}: ${text(e.error)}`,
    warn: true,
    act: (e) => {
      if (typeof e.relay_peer_id !== 'string' || typeof e.error !== 'string') return;
      if (isActive(e.relay_peer_id)) useBoardsStore.setState({ error: e.error.slice(0, 500) });
      // A join that fails says so on the community's own card.
      boards().noteJoinError(e.relay_peer_id, e.error);
    },
  },
});

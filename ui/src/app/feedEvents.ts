import { mediaApi } from '../api';
import { useFeedStore } from '../features/feed/store/feedStore';
import { addEventRows } from './eventBridge';

const text = (v: unknown): string => (typeof v === 'string' ? v : String(v));
const reloadFeed = () => void useFeedStore.getState().loadFeed();

// What the feed does on network events; fields are untrusted values.
addEventRows({
  content_fetched: {
    log: (e) => `[Network] Content fetched from ${text(e.peer_id)}: post ${text(e.post_id)}`,
    act: reloadFeed,
  },
  content_deleted: {
    log: (e) => `[Network] Post ${text(e.post_id)} deleted by ${text(e.peer_id)}`,
    act: reloadFeed,
  },
  wall_posts_received: {
    log: (e) => `[Network] Wall posts received from relay (author: ${text(e.author_peer_id)}, count: ${text(e.post_count)})`,
    act: () => {
      reloadFeed();
      void mediaApi.preloadMissingMedia().catch(() => undefined);
    },
  },
  media_fetched: { act: reloadFeed },
});

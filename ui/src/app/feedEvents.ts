import { mediaApi } from '../api';
import { useFeedStore } from '../features/feed/store/feedStore';
import { addEventRows } from './eventBridge';

const text = (v: unknown): string => (typeof v === 'string' ? v : String(v));
// A burst of events (a contact's posts arriving one by one) reloads the feed
// once more after the reload under way, not once per event.
let reloading = false;
let reloadAgain = false;
const reloadFeed = () => {
  if (reloading) {
    reloadAgain = true;
    return;
  }
  reloading = true;
  void useFeedStore.getState().loadFeed().finally(() => {
    reloading = false;
    if (reloadAgain) {
      reloadAgain = false;
      reloadFeed();
    }
  });
};

// What the feed does on network events; fields are untrusted values.
addEventRows({
  content_fetched: {
    log: (e) => `[Network] Content fetched from ${text(e.peer_id)}: post ${text(e.post_id)}`,
    act: reloadFeed,
  },
  content_deleted: {
    log: (e) => `[Network] Post ${text(e.post_id)} deleted by ${text(e.peer_id)}`,
    act: (e) => {
      if (typeof e.post_id === 'string') useFeedStore.getState().dropPost(e.post_id);
      reloadFeed();
    },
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

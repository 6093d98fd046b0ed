import { call } from './client';

// The feed, walls and relay synchronisation.
export const feedApi = {
  getFeed: <T = unknown>(limit?: number, beforeTimestamp?: number) => call<T>('get_feed', { limit, beforeTimestamp }),
  getWall: <T = unknown>(authorPeerId: string, limit?: number, beforeTimestamp?: number) =>
    call<T>('get_wall', { authorPeerId, limit, beforeTimestamp }),
  syncFromRelay: <T = unknown>() => call<T>('sync_feed_from_relay'),
  syncWallToRelay: <T = unknown>() => call<T>('sync_wall_to_relay'),
  fetchContactWall: <T = unknown>(authorPeerId: string) => call<T>('fetch_contact_wall_from_relay', { authorPeerId }),
};

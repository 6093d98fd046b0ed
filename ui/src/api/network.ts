import { call } from './client';

// Network control, relays and the contact string.
export const networkApi = {
  startNetwork: () => call<void>('start_network'),
  stopNetwork: () => call<void>('stop_network'),
  isNetworkRunning: () => call<boolean>('is_network_running'),
  // Local discovery (mDNS) as the program keeps it; the next start follows it.
  getLocalDiscovery: () => call<boolean>('get_local_discovery'),
  setLocalDiscovery: (enabled: boolean) => call<void>('set_local_discovery', { enabled }),
  getConnectedPeers: <T = unknown>() => call<T>('get_connected_peers'),
  getNetworkStats: <T = unknown>() => call<T>('get_network_stats'),
  getListeningAddresses: () => call<string[]>('get_listening_addresses'),
  connectToPeer: (multiaddr: string) => call<void>('connect_to_peer', { multiaddr }),
  addBootstrapNode: (multiaddr: string) => call<void>('add_bootstrap_node', { multiaddr }),
  addRelayServer: (multiaddr: string) => call<void>('add_relay_server', { multiaddr }),
  connectToPublicRelays: () => call<void>('connect_to_public_relays'),
  getShareableAddresses: () => call<string[]>('get_shareable_addresses'),
  getShareableContactString: () => call<string>('get_shareable_contact_string'),
  addContactFromString: (contactString: string) => call<string>('add_contact_from_string', { contactString }),
  syncFeed: (limit?: number) => call<void>('sync_feed', { limit }),
};

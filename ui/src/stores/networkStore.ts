import { create } from 'zustand';

import { getErrorMessage, networkApi } from '../api';
import { onConnectionState } from '../api/bridge';
import type { NatStatus, NetworkStats, PeerInfo } from '../api/types';

export type LinkStatus = 'disconnected' | 'connecting' | 'connected';

export const defaultStats: NetworkStats = {
  connectedPeers: 0,
  totalBytesIn: 0,
  totalBytesOut: 0,
  uptimeSeconds: 0,
  natStatus: 'unknown',
  relayAddresses: [],
  externalAddresses: [],
};

interface NetworkFields {
  isRunning: boolean;
  status: LinkStatus;
  connectedPeers: PeerInfo[];
  stats: NetworkStats;
  listeningAddresses: string[];
  shareableAddresses: string[];
  relayStatus: LinkStatus;
  error: string | null;
  isLoading: boolean;
  pendingDeepLinkContact: string | null;
}

interface NetworkStore extends NetworkFields {
  startNetwork(): Promise<void>;
  stopNetwork(): Promise<void>;
  // Reads everything the page shows of the network from the program.
  checkStatus(): Promise<void>;
  refreshPeers(): Promise<void>;
  refreshStats(): Promise<void>;
  refreshAddresses(): Promise<void>;
  refreshShareableAddresses(): Promise<void>;
  connectToPeer(multiaddr: string): Promise<void>;
  addBootstrapNode(multiaddr: string): Promise<void>;
  connectToRelay(multiaddr: string): Promise<void>;
  connectToPublicRelays(): Promise<void>;
  setRelayStatus(status: LinkStatus): void;
  setNatStatus(status: NatStatus): void;
  setPendingDeepLinkContact(link: string | null): void;
  addRelayAddress(address: string): void;
}

// Every field as it is before a start and after a stop.
export const stopped: Omit<NetworkFields, 'pendingDeepLinkContact'> = {
  isRunning: false,
  status: 'disconnected',
  connectedPeers: [],
  stats: defaultStats,
  listeningAddresses: [],
  shareableAddresses: [],
  relayStatus: 'disconnected',
  error: null,
  isLoading: false,
};

// The peer id after the last "/p2p/" of a multiaddress, or null.
export function peerIdOf(multiaddr: string): string | null {
  const i = multiaddr.lastIndexOf('/p2p/');
  return i < 0 ? null : multiaddr.slice(i + 5).split('/')[0] || null;
}

// The relays holding a reservation for us: the peer id before "/p2p-circuit"
// in each relay address.
export function relayPeerIds(relayAddresses: string[]): Set<string> {
  const ids = new Set<string>();
  for (const a of relayAddresses) {
    const i = a.indexOf('/p2p-circuit');
    const id = i < 0 ? null : peerIdOf(a.slice(0, i));
    if (id) ids.add(id);
  }
  return ids;
}

// Connected peers that are people: relays are not counted.
export function peopleConnected(peers: PeerInfo[], relayAddresses: string[]): PeerInfo[] {
  const relays = relayPeerIds(relayAddresses);
  return peers.filter((p) => p.isConnected !== false && !relays.has(p.peerId));
}

// The relay state the program's own relay addresses show: a reservation
// read after a reload is a connection, no reservation ends one; a dial under
// way waits for its own answer.
export function relayStatusFrom(current: LinkStatus, relayAddresses: string[]): LinkStatus {
  if (current === 'disconnected' && relayAddresses.length > 0) return 'connected';
  if (current === 'connected' && relayAddresses.length === 0) return 'disconnected';
  return current;
}

export const useNetworkStore = create<NetworkStore>()((set, get) => {
  // A dial of a peer or bootstrap node: keeps the error and passes it on.
  const dial = async (run: () => Promise<void>) => {
    set({ isLoading: true, error: null });
    try {
      await run();
      set({ isLoading: false });
    } catch (err) {
      set({ error: getErrorMessage(err), isLoading: false });
      throw err;
    }
    await get().refreshPeers();
  };

  // A relay dial: "connecting" until the relay_connected event says more.
  // A relay that already holds our reservation sends no new event, so the
  // backend's own relay addresses settle it.
  // A refused dial leaves the relay state as it was (a relay already
  // connected stays so); a dial from the relay field keeps no banner error,
  // the field says what went wrong.
  const relayDial = async (run: () => Promise<void>, relayId: string | null, keepError: boolean) => {
    const before = get().relayStatus;
    set(keepError ? { relayStatus: 'connecting', error: null } : { relayStatus: 'connecting' });
    try {
      await run();
    } catch (err) {
      const relayStatus = before === 'connected' ? 'connected' : 'disconnected';
      set(keepError ? { relayStatus, error: getErrorMessage(err) } : { relayStatus });
      throw err;
    }
    await get().refreshAddresses();
    await get().refreshShareableAddresses();
    await get().refreshStats();
    const reserved = get().stats.relayAddresses.some((a) => relayId === null || a.includes(`/p2p/${relayId}/`));
    if (reserved && get().relayStatus === 'connecting') set({ relayStatus: 'connected' });
  };

  const refresh = async <T>(what: string, load: () => Promise<T>, keep: (v: T) => Partial<NetworkFields>) => {
    try {
      const value = await load();
      set(keep(value));
    } catch (err) {
      console.error(`Failed to refresh ${what}:`, err);
    }
  };

  return {
    ...stopped,
    pendingDeepLinkContact: null,

    startNetwork: async () => {
      set({ isLoading: true, error: null, status: 'connecting' });
      try {
        await networkApi.startNetwork();
      } catch (err) {
        set({ error: getErrorMessage(err), isLoading: false, status: 'disconnected' });
        return;
      }
      set({ isRunning: true, status: 'connected', isLoading: false, relayStatus: 'connecting' });
      await get().refreshPeers();
      await get().refreshStats();
      await get().refreshAddresses();
    },

    stopNetwork: async () => {
      set({ isLoading: true, error: null });
      try {
        await networkApi.stopNetwork();
      } catch (err) {
        set({ error: getErrorMessage(err), isLoading: false });
        return;
      }
      set({ ...stopped });
    },

    checkStatus: async () => {
      let running: boolean;
      try {
        running = await networkApi.isNetworkRunning();
      } catch (err) {
        set({ error: getErrorMessage(err) });
        return;
      }
      if (!running) {
        set((s) => ({ ...stopped, error: s.error }));
        return;
      }
      set((s) => ({ isRunning: true, status: s.status === 'connecting' ? s.status : 'connected' }));
      await Promise.all([get().refreshPeers(), get().refreshStats(), get().refreshAddresses(), get().refreshShareableAddresses()]);
    },

    refreshPeers: () =>
      refresh('peers', () => networkApi.getConnectedPeers<PeerInfo[]>(), (v) => ({ connectedPeers: Array.isArray(v) ? v : [] })),
    refreshStats: () =>
      refresh('stats', () => networkApi.getNetworkStats<NetworkStats>(), (v) => {
        const stats = { ...defaultStats, ...v };
        if (!Array.isArray(stats.relayAddresses)) stats.relayAddresses = [];
        return { stats, relayStatus: relayStatusFrom(get().relayStatus, stats.relayAddresses) };
      }),
    refreshAddresses: () =>
      refresh('addresses', () => networkApi.getListeningAddresses(), (v) => ({ listeningAddresses: v ?? [] })),
    refreshShareableAddresses: () =>
      refresh('shareable addresses', () => networkApi.getShareableAddresses(), (v) => ({ shareableAddresses: v ?? [] })),

    connectToPeer: (multiaddr) => dial(() => networkApi.connectToPeer(multiaddr)),
    addBootstrapNode: (multiaddr) => dial(() => networkApi.addBootstrapNode(multiaddr)),
    connectToRelay: (multiaddr) => relayDial(() => networkApi.addRelayServer(multiaddr), peerIdOf(multiaddr), false),
    connectToPublicRelays: () => relayDial(() => networkApi.connectToPublicRelays(), null, true),

    setRelayStatus: (relayStatus) => set({ relayStatus }),
    setNatStatus: (natStatus) => set((s) => ({ stats: { ...s.stats, natStatus } })),
    setPendingDeepLinkContact: (pendingDeepLinkContact) => set({ pendingDeepLinkContact }),
    addRelayAddress: (address) =>
      set((s) => {
        if (s.stats.relayAddresses.includes(address)) return s;
        return {
          stats: { ...s.stats, relayAddresses: [...s.stats.relayAddresses, address] },
          listeningAddresses: s.listeningAddresses.includes(address)
            ? s.listeningAddresses
            : [address, ...s.listeningAddresses],
        };
      }),
  };
});

// While the program cannot be reached nothing of its network is known: the
// page shows it stopped, never the last state, until the program answers
// again and is read afresh (checkStatus after the reconnect). Answers the
// unsubscribe.
export function forgetNetworkWhileUnreachable(): () => void {
  return onConnectionState((state) => {
    if (state !== 'connected') useNetworkStore.setState(stopped);
  });
}

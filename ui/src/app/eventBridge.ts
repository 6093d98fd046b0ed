import toast from 'react-hot-toast';

import { listen, mediaApi } from '../api';
import { useContactsStore } from '../stores/contactsStore';
import { forgetNetworkWhileUnreachable, useNetworkStore } from '../stores/networkStore';
import type { NatStatus } from '../api/types';

// One network event as the backend sends it: tagged by `type`, snake_case
// fields. Fields come from peers and relays: read them as untrusted values.
export type NetworkEvent = { type?: unknown } & Record<string, unknown>;

export interface EventRow {
  // The console line, or null for none.
  log?(e: NetworkEvent): string;
  // Written as a warning instead of a plain line.
  warn?: boolean;
  // Store operations, started and not awaited; each store keeps its own
  // failures.
  act?(e: NetworkEvent): void;
  // A toast for the few events a user should notice.
  notify?(e: NetworkEvent): void;
}

const text = (v: unknown): string => (typeof v === 'string' ? v : String(v));
const net = () => useNetworkStore.getState();
const quietly = (p: Promise<unknown>) => void p.catch(() => undefined);

// Event kind to what the page does about it. Views that own other stores add
// their rows with addEventRows (chat, feed, ...).
export const eventTable: Record<string, EventRow> = {
  peer_connected: {
    log: (e) => `[Network] Peer connected: ${text(e.peer_id)}`,
    act: () => {
      void net().refreshPeers();
      void net().refreshStats();
      quietly(mediaApi.preloadMissingMedia());
    },
  },
  peer_disconnected: {
    log: (e) => `[Network] Peer disconnected: ${text(e.peer_id)}`,
    act: () => {
      void net().refreshPeers();
      void net().refreshStats();
    },
  },
  peer_discovered: {
    log: (e) => `[Network] Peer discovered: ${text(e.peer_id)}`,
    act: () => void net().refreshPeers(),
  },
  peer_expired: {
    log: (e) => `[Network] Peer expired: ${text(e.peer_id)}`,
    act: () => void net().refreshPeers(),
  },
  listening_on: { log: (e) => `[Network] Listening on: ${text(e.address)}` },
  external_address_discovered: { log: (e) => `[Network] External address: ${text(e.address)}` },
  status_changed: { log: (e) => `[Network] Status changed: ${text(e.status)}` },
  contact_added: {
    log: (e) => `[Network] Contact added: ${text(e.display_name)} (${text(e.peer_id)})`,
    act: () => void useContactsStore.getState().refreshContacts(),
    // A known contact's refreshed profile is not news.
    notify: (e) => {
      if (e.updated !== true) toast.success(`Added ${text(e.display_name)} to contacts!`);
    },
  },
  nat_status_changed: {
    log: (e) => `[Network] NAT status changed: ${text(e.status)}`,
    act: (e) => {
      const known: NatStatus[] = ['unknown', 'public', 'private', 'behind_nat'];
      if (known.includes(e.status as NatStatus)) net().setNatStatus(e.status as NatStatus);
    },
    notify: (e) => {
      if (e.status === 'public') toast.success('Public IP detected - direct connections possible');
      else if (e.status === 'private') toast('Behind NAT - using relay for remote connections', { icon: '🔄' });
    },
  },
  relay_connected: {
    log: (e) => `[Network] Relay connected: ${text(e.relay_address)}`,
    act: (e) => {
      toast.dismiss();
      if (typeof e.relay_address === 'string') net().addRelayAddress(e.relay_address);
      net().setRelayStatus('connected');
      void net().refreshAddresses();
      void net().refreshShareableAddresses();
    },
    notify: () => toast.success('Connected to Ostrel relay'),
  },
  hole_punch_succeeded: {
    log: (e) => `[Network] Hole punch succeeded with: ${text(e.peer_id)}`,
    notify: () => toast.success('Direct connection established!'),
  },
  content_manifest_received: {
    log: (e) =>
      `[Network] Content manifest received from ${text(e.peer_id)}: ${text(e.post_count)} posts, hasMore: ${text(e.has_more)}`,
  },
  content_sync_error: {
    log: (e) => `[Network] Content sync error from ${text(e.peer_id)}: ${text(e.error)}`,
    warn: true,
  },
  wall_post_synced: { log: (e) => `[Network] Wall post synced to relay: ${text(e.post_id)}` },
  wall_post_deleted_on_relay: { log: (e) => `[Network] Wall post deleted on relay: ${text(e.post_id)}` },
};

// Adds rows for event kinds, or extends a kind's row: the new row's effects
// run after the existing ones.
export function addEventRows(rows: Record<string, EventRow>): void {
  for (const [kind, row] of Object.entries(rows)) {
    const before = eventTable[kind];
    if (!before) {
      eventTable[kind] = row;
      continue;
    }
    eventTable[kind] = {
      log: before.log ?? row.log,
      warn: before.warn ?? row.warn,
      act: (e) => {
        before.act?.(e);
        row.act?.(e);
      },
      notify: (e) => {
        before.notify?.(e);
        row.notify?.(e);
      },
    };
  }
}

export function handleNetworkEvent(payload: unknown): void {
  console.log('ostrel:network', payload);
  if (typeof payload !== 'object' || payload === null) return;
  const event = payload as NetworkEvent;
  if (typeof event.type !== 'string' || !Object.prototype.hasOwnProperty.call(eventTable, event.type)) return;
  const row = eventTable[event.type];
  const line = row.log?.(event);
  if (line) (row.warn ? console.warn : console.log)(line);
  row.act?.(event);
  row.notify?.(event);
}

// Longest add-contact link kept from a deep link; a contact string is far
// shorter than this.
export const MAX_DEEP_LINK_LENGTH = 4096;

export function handleDeepLink(payload: unknown): void {
  console.log('deep_link_contact', payload);
  if (typeof payload !== 'string' || payload.length > MAX_DEEP_LINK_LENGTH) return;
  net().setPendingDeepLinkContact(payload);
}

// Subscribes to both channels for as long as the page lives; returns the
// operation that removes both subscriptions.
export function mountEventBridge(): () => void {
  // Events keep the network store current while the program is reachable.
  const unsubscribers: (() => void)[] = [forgetNetworkWhileUnreachable()];
  let removed = false;
  void (async () => {
    try {
      const off = await listen('ostrel:network', (e) => handleNetworkEvent(e.payload));
      if (removed) return off();
      unsubscribers.push(off);
      const offLink = await listen('deep_link_contact', (e) => handleDeepLink(e.payload));
      if (removed) return offLink();
      unsubscribers.push(offLink);
    } catch {
      // A failed subscription is not reported: nothing arrives on it.
    }
  })();
  return () => {
    removed = true;
    for (const off of unsubscribers.splice(0)) off();
  };
}

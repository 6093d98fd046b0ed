import { errorDetail } from '../../../api/errors';
import type { Contact, PeerInfo } from '../../../api/types';
import { peerPseudonym } from '../../../lib/pseudonym';

// The first shareable address, else the first relay address.
export function fallbackAddress(shareable: string[], relay: string[]): string | null {
  return shareable[0] ?? relay[0] ?? null;
}

// Peers matching the search, split into discovered and connected, in the
// store's order.
export function filterPeers(peers: PeerInfo[], contacts: Contact[], search: string) {
  const q = search.toLowerCase();
  const names = new Map(contacts.map((c) => [c.peerId, c.displayName]));
  const matches = (p: PeerInfo) =>
    !q ||
    peerPseudonym(p.peerId).toLowerCase().includes(q) ||
    (names.get(p.peerId) ?? '').toLowerCase().includes(q) ||
    p.peerId.toLowerCase().includes(q) ||
    (p.addresses ?? []).some((a) => a.toLowerCase().includes(q));
  const shown = peers.filter(matches);
  return { discovered: shown.filter((p) => !p.isConnected), connected: shown.filter((p) => p.isConnected) };
}

export function filterContacts(contacts: Contact[], search: string): Contact[] {
  const q = search.toLowerCase();
  return contacts.filter((c) => !q || c.displayName.toLowerCase().includes(q) || c.peerId.toLowerCase().includes(q));
}

export type ContactInput = { kind: 'link'; text: string } | { kind: 'multiaddr'; text: string } | { kind: 'empty' } | { kind: 'invalid' };

// What "Add a Contact" does with the field.
export function classifyContactInput(raw: string): ContactInput {
  const text = raw.trim();
  if (!text) return { kind: 'empty' };
  if (text.startsWith('ostrel://')) return { kind: 'link', text };
  if (text.includes('/p2p/')) return { kind: 'multiaddr', text };
  return { kind: 'invalid' };
}

// The invite web link: the base, "/add-friend/", then the contact link
// without its "ostrel://"; null without a base or a contact link.
export function inviteLink(base: string | null, contactLink: string | null): string | null {
  if (!base || !contactLink?.startsWith('ostrel://')) return null;
  return `${base.replace(/\/+$/, '')}/add-friend/${contactLink.slice('ostrel://'.length)}`;
}

const RELAY_EXAMPLE = '/ip4/203.0.113.7/tcp/4001/p2p/12D3KooW...';
export const RELAY_NOT_AN_ADDRESS = `This is not a relay address. A relay address looks like ${RELAY_EXAMPLE}`;
export const RELAY_NO_PEER_ID = `This address does not name the relay: it must end with /p2p/ and the relay's peer ID, as in ${RELAY_EXAMPLE}`;

// What the relay field says of its text before anything is dialled, or null.
export function relayAddressProblem(text: string): string | null {
  const t = text.trim();
  if (!t) return 'Enter a relay address';
  if (!t.startsWith('/')) return RELAY_NOT_AN_ADDRESS;
  if (!t.includes('/p2p/')) return RELAY_NO_PEER_ID;
  return null;
}

// The relay field's line for a failed dial: a refused address in plain
// words, anything else with its cause.
export function relayDialFailure(err: unknown): string {
  const code = typeof err === 'object' && err !== null ? (err as { code?: unknown }).code : undefined;
  if (code === 'NETWORK_NOT_INITIALIZED') return 'The network is not running. Start the network first.';
  const text = errorDetail(err);
  if (/multiaddr/i.test(text)) return RELAY_NOT_AN_ADDRESS;
  return `Could not connect to this relay: ${text}`;
}

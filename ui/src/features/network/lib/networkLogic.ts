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

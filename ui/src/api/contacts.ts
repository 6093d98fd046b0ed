import { call } from './client';

export interface NewContact {
  peerId: string;
  publicKey: string; // standard Base64
  x25519Public: string; // standard Base64
  displayName: string;
  avatarHash?: string | null;
  bio?: string | null;
}

// A contact as the backend sends it: no key material.
export interface ContactInfo {
  id: number;
  peerId: string;
  displayName: string;
  avatarHash: string | null;
  bio: string | null;
  isBlocked: boolean;
  trustLevel: number;
  lastSeenAt: number | null;
  addedAt: number;
}

// The byte values of a standard Base64 text.
export function base64ToBytes(text: string): number[] {
  const binary = atob(text);
  const out: number[] = [];
  for (let i = 0; i < binary.length; i++) out.push(binary.charCodeAt(i));
  return out;
}

// Contacts.
export const contactsApi = {
  getContacts: <T = ContactInfo[]>() => call<T>('get_contacts'),
  getActiveContacts: <T = ContactInfo[]>() => call<T>('get_active_contacts'),
  getContact: <T = ContactInfo | null>(peerId: string) => call<T>('get_contact', { peerId }),
  addContact: <T = number>(contact: NewContact) =>
    call<T>('add_contact', {
      peerId: contact.peerId,
      publicKey: base64ToBytes(contact.publicKey),
      x25519Public: base64ToBytes(contact.x25519Public),
      displayName: contact.displayName,
      avatarHash: contact.avatarHash ?? null,
      bio: contact.bio ?? null,
    }),
  blockContact: (peerId: string) => call<boolean>('block_contact', { peerId }),
  unblockContact: (peerId: string) => call<boolean>('unblock_contact', { peerId }),
  removeContact: (peerId: string) => call<boolean>('remove_contact', { peerId }),
  isContact: (peerId: string) => call<boolean>('is_contact', { peerId }),
  isBlocked: (peerId: string) => call<boolean>('is_contact_blocked', { peerId }),
  requestPeerIdentity: (peerId: string) => call<void>('request_peer_identity', { peerId }),
};

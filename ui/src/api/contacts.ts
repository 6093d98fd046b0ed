import { call } from './client';

export interface NewContact {
  peerId: string;
  publicKey: string; // standard Base64
  x25519Public: string; // standard Base64
  displayName: string;
  avatarHash?: string | null;
  bio?: string | null;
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
  getContacts: <T = unknown>() => call<T>('get_contacts'),
  getActiveContacts: <T = unknown>() => call<T>('get_active_contacts'),
  getContact: <T = unknown>(peerId: string) => call<T>('get_contact', { peerId }),
  addContact: <T = unknown>(contact: NewContact) =>
    call<T>('add_contact', {
      peerId: contact.peerId,
      publicKey: base64ToBytes(contact.publicKey),
      x25519Public: base64ToBytes(contact.x25519Public),
      displayName: contact.displayName,
      avatarHash: contact.avatarHash ?? null,
      bio: contact.bio ?? null,
    }),
  blockContact: (peerId: string) => call<void>('block_contact', { peerId }),
  unblockContact: (peerId: string) => call<void>('unblock_contact', { peerId }),
  removeContact: (peerId: string) => call<void>('remove_contact', { peerId }),
  isContact: (peerId: string) => call<boolean>('is_contact', { peerId }),
  isBlocked: (peerId: string) => call<boolean>('is_contact_blocked', { peerId }),
  requestPeerIdentity: (peerId: string) => call<void>('request_peer_identity', { peerId }),
};

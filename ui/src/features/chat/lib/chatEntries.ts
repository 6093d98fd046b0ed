import type { Conversation } from '../../../api';
import type { Contact } from '../../../api/types';
import { entryId } from '../store/messagingStore';

export interface ChatEntry {
  id: string;
  peerId: string;
  name: string;
  hasConversation: boolean;
  lastMessage: string;
  timestamp: number; // ms
  unread: number;
  // The contact's profile photo, when it sent one.
  avatarHash: string | null;
}

// One entry per active contact, in the contacts' order; a conversation with
// someone who is no longer an active contact has no entry.
export function buildEntries(contacts: Contact[], conversations: Conversation[]): ChatEntry[] {
  const byPeer = new Map(conversations.map((c) => [c.peerId, c]));
  return contacts.map((c) => {
    const conv = byPeer.get(c.peerId);
    return {
      id: entryId(c.peerId),
      peerId: c.peerId,
      name: c.displayName,
      hasConversation: conv !== undefined,
      lastMessage: conv ? 'Tap to view messages' : 'Start a conversation',
      timestamp: (conv ? conv.lastMessageAt : (c.addedAt ?? 0)) * 1000,
      unread: conv ? Math.max(0, Number(conv.unreadCount) || 0) : 0,
      avatarHash: typeof c.avatarHash === 'string' && /^[0-9a-f]{64}$/.test(c.avatarHash) ? c.avatarHash : null,
    };
  });
}

// The entries of one filter whose name contains the search text, any case.
export function filterEntries(entries: ChatEntry[], search: string, archived: boolean, isArchived: (peerId: string) => boolean) {
  const q = search.toLowerCase();
  return entries.filter((e) => isArchived(e.peerId) === archived && e.name.toLowerCase().includes(q));
}

import { useContactsStore } from '../stores/contactsStore';
import { useMessagingStore } from '../features/chat/store/messagingStore';
import { mediaFetchFailed, mediaServeFailed } from '../lib/mediaFailures';
import { mediaArrived } from '../lib/mediaUrls';
import { addEventRows } from './eventBridge';

const text = (v: unknown): string => (typeof v === 'string' ? v : String(v));
const isMediaHash = (v: unknown): v is string => typeof v === 'string' && /^[0-9a-f]{64}$/.test(v);

// What the chat does on network events; fields are untrusted values.
addEventRows({
  message_received: {
    log: (e) => `[Network] Message received from ${text(e.peer_id)} via ${text(e.protocol)}`,
    act: (e) => {
      const s = useMessagingStore.getState();
      // A new message brings an archived conversation back.
      if (typeof e.peer_id === 'string' && s.isArchived(e.peer_id)) s.unarchiveConversation(e.peer_id);
      void s.loadConversations();
      if (typeof e.peer_id === 'string' && s.activeConversation === e.peer_id) void s.loadMessages(e.peer_id);
      void useContactsStore.getState().refreshContacts();
    },
  },
  // A delivered mark for a message of the open conversation.
  message_ack_received: {
    act: (e) => {
      const s = useMessagingStore.getState();
      const peer = s.activeConversation;
      if (peer && s.messages[peer]?.some((m) => m.conversationId === e.conversation_id)) void s.loadMessages(peer);
    },
  },
  media_fetched: {
    log: (e) => `[Network] Media fetched from ${text(e.peer_id)}: ${text(e.media_hash)}`,
    act: (e) => {
      if (isMediaHash(e.media_hash)) mediaArrived(e.media_hash);
    },
  },
  media_fetch_failed: {
    log: (e) => `[Network] Media ${text(e.media_hash)} could not be fetched from ${text(e.peer_id)}: ${text(e.error)}`,
    warn: true,
    act: (e) => {
      if (isMediaHash(e.media_hash)) mediaFetchFailed(e.media_hash);
    },
  },
  // A file of ours a contact asked for and did not get.
  media_serve_failed: {
    log: (e) => `[Network] Media ${text(e.media_hash)} could not be sent to ${text(e.peer_id)}: ${text(e.error)}`,
    warn: true,
    act: (e) => {
      if (isMediaHash(e.media_hash)) mediaServeFailed(e.media_hash);
    },
  },
});

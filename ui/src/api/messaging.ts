import { call } from './client';
import type { LinkPreview } from '../lib/linkPreview';

export interface Conversation {
  conversationId: string;
  peerId: string;
  lastMessageAt: number;
  unreadCount: number;
}

export interface Message {
  messageId: string;
  conversationId: string;
  senderPeerId: string;
  recipientPeerId: string;
  content: string;
  contentType: string;
  replyToMessageId: string | null;
  sentAt: number;
  // The sender's clock: orders messages sent within one second.
  lamportClock: number;
  deliveredAt: number | null;
  readAt: number | null;
  status: string;
  isOutgoing: boolean;
  editedAt: number | null;
}

export interface SendResult {
  messageId: string;
  conversationId: string;
  sentAt: number;
}

export interface MessagePage {
  peerId: string;
  limit?: number;
  beforeTimestamp?: number;
  beforeId?: string;
}

// Direct messages.
export const messagingApi = {
  getConversations: () => call<Conversation[]>('get_conversations'),
  getMessages: ({ peerId, limit = 100, beforeTimestamp, beforeId }: MessagePage) =>
    call<Message[]>('get_messages', { peerId, limit, beforeTimestamp, beforeId }),
  sendMessage: (peerId: string, content: string, contentType = 'text') =>
    call<SendResult>('send_message', { peerId, content, contentType }),
  editMessage: (messageId: string, newContent: string, peerId: string) =>
    call<void>('edit_message', { messageId, newContent, peerId }),
  markConversationRead: (peerId: string) => call<void>('mark_conversation_read', { peerId }),
  clearConversationHistory: (peerId: string) => call<void>('clear_conversation_history', { peerId }),
  deleteConversation: (peerId: string) => call<void>('delete_conversation', { peerId }),
  fetchLinkPreview: (url: string) => call<LinkPreview>('fetch_link_preview', { url }),
};

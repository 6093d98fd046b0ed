import { create } from 'zustand';
import { createJSONStorage, persist } from 'zustand/middleware';

import { getErrorMessage, messagingApi, type Conversation, type Message, type SendResult } from '../../../api';
import { createLogger } from '../../../lib/logger';
import { memoryStorage, safeLocalStorage } from '../../../stores/settingsStore';

const log = createLogger('MessagingStore');

export const MESSAGING_KEY = 'ostrel-messaging';
export const PAGE_SIZE = 100;

// The chat list's id of a conversation entry.
export const entryId = (peerId: string) => `real-${peerId}`;

interface MessagingFields {
  conversations: Conversation[];
  // Peer id -> that conversation's loaded messages, oldest first.
  messages: Record<string, Message[]>;
  activeConversation: string | null;
  selectedConversationId: string | null;
  archivedConversations: string[];
  isLoading: boolean;
  error: string | null;
}

interface MessagingState extends MessagingFields {
  loadConversations(): Promise<void>;
  loadMessages(peerId: string): Promise<void>;
  // Loads the page before the oldest loaded message; false when none is left.
  loadOlderMessages(peerId: string): Promise<boolean>;
  sendMessage(peerId: string, content: string, contentType?: string): Promise<SendResult>;
  setActiveConversation(peerId: string | null): void;
  setSelectedConversation(id: string | null): void;
  clearConversationSelection(): void;
  clearConversationHistory(peerId: string): Promise<void>;
  deleteConversation(peerId: string): Promise<void>;
  editMessage(messageId: string, newContent: string, peerId: string): Promise<void>;
  markConversationRead(peerId: string): Promise<void>;
  archiveConversation(peerId: string): void;
  unarchiveConversation(peerId: string): void;
  isArchived(peerId: string): boolean;
}

export const initialMessaging: MessagingFields = {
  conversations: [],
  messages: {},
  activeConversation: null,
  selectedConversationId: null,
  archivedConversations: [],
  isLoading: false,
  error: null,
};

function without<T>(map: Record<string, T>, key: string): Record<string, T> {
  const rest = { ...map };
  delete rest[key];
  return rest;
}

// One order for a conversation on both sides: sent time, the sender's clock,
// then the id. A message whose clock is not known yet (just sent) goes last in its second.
const clockOf = (m: Message) => (Number.isFinite(m.lamportClock) ? m.lamportClock : Number.MAX_SAFE_INTEGER);
export function compareMessages(a: Message, b: Message): number {
  if (a.sentAt !== b.sentAt) return a.sentAt < b.sentAt ? -1 : 1;
  const ca = clockOf(a);
  const cb = clockOf(b);
  if (ca !== cb) return ca < cb ? -1 : 1;
  return a.messageId < b.messageId ? -1 : a.messageId > b.messageId ? 1 : 0;
}
const before = (a: Message, b: Message) => compareMessages(a, b) < 0;

// Both lists in that order, each id once (the later list's copy wins).
function merged(first: Message[], second: Message[]): Message[] {
  const ids = new Set(second.map((m) => m.messageId));
  return [...first.filter((m) => !ids.has(m.messageId)), ...second].sort(compareMessages);
}

// The newest page replaces what it covers; older pages already loaded stay.
export function mergeNewest(current: Message[] | undefined, page: Message[]): Message[] {
  if (!current?.length || !page.length) return page;
  const inPage = new Set(page.map((m) => m.messageId));
  const older = current.filter((m) => !inPage.has(m.messageId) && before(m, page[0]));
  return merged(older, page);
}

// Logs a failed action and hands the failure on.
function failed(message: string) {
  return (err: unknown): never => {
    log.error(message, err);
    throw err;
  };
}

export const useMessagingStore = create<MessagingState>()(
  persist(
    (set, get) => {
      const reloadList = () => void get().loadConversations();
      return {
        ...initialMessaging,
        loadConversations: async () => {
          set({ isLoading: true, error: null });
          try {
            const conversations = await messagingApi.getConversations();
            set({ conversations: Array.isArray(conversations) ? conversations : [], isLoading: false });
          } catch (err) {
            log.error('Failed to load conversations', err);
            set({ error: getErrorMessage(err), isLoading: false });
          }
        },
        loadMessages: async (peerId) => {
          set({ isLoading: true, error: null });
          try {
            const list = await messagingApi.getMessages({ peerId, limit: PAGE_SIZE });
            const page = Array.isArray(list) ? list : [];
            set((s) => ({ messages: { ...s.messages, [peerId]: mergeNewest(s.messages[peerId], page) }, isLoading: false }));
          } catch (err) {
            log.error('Failed to load messages', err);
            set({ error: getErrorMessage(err), isLoading: false });
          }
        },
        loadOlderMessages: async (peerId) => {
          const oldest = get().messages[peerId]?.[0];
          if (!oldest) return false;
          try {
            const list = await messagingApi.getMessages({ peerId, limit: PAGE_SIZE, beforeTimestamp: oldest.sentAt, beforeId: oldest.messageId });
            const page = Array.isArray(list) ? list : [];
            set((s) => ({ messages: { ...s.messages, [peerId]: merged(page, s.messages[peerId] ?? []) } }));
            return page.length >= PAGE_SIZE;
          } catch (err) {
            log.error('Failed to load messages', err);
            set({ error: getErrorMessage(err) });
            return false;
          }
        },
        sendMessage: async (peerId, content, contentType = 'text') => {
          const result = await messagingApi.sendMessage(peerId, content, contentType).catch(failed('Failed to send message'));
          const local: Message = {
            messageId: result.messageId,
            conversationId: result.conversationId,
            senderPeerId: '',
            recipientPeerId: peerId,
            content,
            contentType,
            replyToMessageId: null,
            sentAt: result.sentAt,
            lamportClock: Number.NaN,
            deliveredAt: null,
            readAt: null,
            status: 'sent',
            isOutgoing: true,
            editedAt: null,
          };
          // A reload that ran while the send was answered may have brought the message already.
          set((s) => {
            const list = s.messages[peerId] ?? [];
            if (list.some((m) => m.messageId === local.messageId)) return s;
            return { messages: { ...s.messages, [peerId]: merged(list, [local]) } };
          });
          reloadList();
          return result;
        },
        setActiveConversation: (peerId) => {
          set({ activeConversation: peerId });
          if (peerId !== null) void get().loadMessages(peerId);
        },
        setSelectedConversation: (id) => set({ selectedConversationId: id }),
        clearConversationSelection: () => set({ selectedConversationId: null, activeConversation: null }),
        clearConversationHistory: async (peerId) => {
          await messagingApi.clearConversationHistory(peerId).catch(failed('Failed to clear conversation history'));
          set((s) => ({ messages: without(s.messages, peerId) }));
          reloadList();
        },
        deleteConversation: async (peerId) => {
          await messagingApi.deleteConversation(peerId).catch(failed('Failed to delete conversation'));
          set((s) => ({
            messages: without(s.messages, peerId),
            selectedConversationId: s.selectedConversationId === entryId(peerId) ? null : s.selectedConversationId,
            activeConversation: s.activeConversation === peerId ? null : s.activeConversation,
            archivedConversations: s.archivedConversations.filter((p) => p !== peerId),
          }));
          reloadList();
        },
        editMessage: async (messageId, newContent, peerId) => {
          await messagingApi.editMessage(messageId, newContent, peerId).catch(failed('Failed to edit message'));
          const now = Math.floor(Date.now() / 1000);
          set((s) => {
            const list = s.messages[peerId];
            if (!list) return s;
            const next = list.map((m) => (m.messageId === messageId ? { ...m, content: newContent, editedAt: now } : m));
            return { messages: { ...s.messages, [peerId]: next } };
          });
        },
        markConversationRead: async (peerId) => {
          try {
            await messagingApi.markConversationRead(peerId);
            reloadList();
          } catch (err) {
            log.error('Failed to mark conversation read', err);
          }
        },
        archiveConversation: (peerId) => set((s) => ({ archivedConversations: [...s.archivedConversations, peerId] })),
        unarchiveConversation: (peerId) =>
          set((s) => ({ archivedConversations: s.archivedConversations.filter((p) => p !== peerId) })),
        isArchived: (peerId) => get().archivedConversations.includes(peerId),
      };
    },
    {
      name: MESSAGING_KEY,
      version: 0,
      storage: createJSONStorage(() => safeLocalStorage() ?? memoryStorage()),
      partialize: (s) => ({ archivedConversations: s.archivedConversations }),
      // Another version's entry is not used.
      migrate: () => ({}) as MessagingState,
      merge: (persisted, current) => {
        const list = (persisted as { archivedConversations?: unknown } | null)?.archivedConversations;
        const archived = Array.isArray(list) ? list.filter((p): p is string => typeof p === 'string') : [];
        return { ...current, archivedConversations: archived };
      },
    },
  ),
);

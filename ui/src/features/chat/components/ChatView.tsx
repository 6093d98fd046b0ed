import { useEffect, useMemo, useState, useRef } from 'react';
import { useNavigate, useSearchParams } from 'react-router';
import toast from 'react-hot-toast';

import { getErrorMessage } from '../../../api';
import { PeerAvatar } from '../../../components/PeerAvatar';
import { Button } from '../../../components/Button';
import { onMessagesChosen } from '../../../components/Sidebar';
import { ConfirmDialog, type ConfirmState } from '../../../components/ConfirmDialog';
import { ArchiveIcon, ChatIcon, ChevronLeftIcon, EllipsisIcon, PlusIcon, SearchIcon } from '../../../components/icons';
import { formatShortAge } from '../../../lib/names';
import { useContactsStore } from '../../../stores/contactsStore';
import { entryId, useMessagingStore } from '../store/messagingStore';
import { useNetworkStore } from '../../../stores/networkStore';
import { buildEntries, filterEntries, type ChatEntry } from '../lib/chatEntries';
import { ChatThread } from './ChatThread';
import { ConversationMenu } from './ConversationMenu';
import { NewConversationDialog } from './NewConversationDialog';
import { useConnectionState } from '../../../app/ConnectionBanner';

// "Messages" in the sidebar lands on the list.
onMessagesChosen.add(() => useMessagingStore.getState().clearConversationSelection());

// The conversation list, or the thread of the selected conversation.
export function ChatView() {
  const contacts = useContactsStore((s) => s.contacts);
  const contactsLoaded = useContactsStore((s) => s.loaded);
  const contactsError = useContactsStore((s) => s.error);
  const conversations = useMessagingStore((s) => s.conversations);
  const messagingError = useMessagingStore((s) => s.error);
  // Without the program the bar above says so; the list adds no second line.
  const linked = useConnectionState() === 'connected';
  const selected = useMessagingStore((s) => s.selectedConversationId);
  const archivedList = useMessagingStore((s) => s.archivedConversations);
  const connected = useNetworkStore((s) => s.connectedPeers);
  const navigate = useNavigate();
  const [params, setParams] = useSearchParams();
  const askedPeer = params.get('peer');
  const askedNew = params.get('new') === '1';
  const askedSearch = params.get('search') === '1';
  const searchRef = useRef<HTMLInputElement>(null);

  const [search, setSearch] = useState('');
  const [showArchived, setShowArchived] = useState(false);
  const [menuFor, setMenuFor] = useState<string | null>(null);
  const [newOpen, setNewOpen] = useState(false);
  const [confirm, setConfirm] = useState<ConfirmState | null>(null);
  const [conversationsTried, setConversationsTried] = useState(false);

  const load = () => {
    void useContactsStore.getState().loadContacts();
    void useMessagingStore.getState().loadConversations().finally(() => setConversationsTried(true));
  };
  useEffect(load, []);

  // The open conversation follows the selection.
  useEffect(() => {
    useMessagingStore.getState().setActiveConversation(selected ? selected.replace(/^real-/, '') : null);
  }, [selected]);

  const entries = useMemo(() => buildEntries(contacts, conversations), [contacts, conversations]);
  const isArchived = (peerId: string) => archivedList.includes(peerId);
  const archivedCount = entries.filter((e) => isArchived(e.peerId)).length;
  const archivedView = showArchived && archivedCount > 0;
  const shown = filterEntries(entries, search, archivedView, isArchived);
  const online = new Set(connected.map((p) => p.peerId));
  const selectedEntry = entries.find((e) => e.id === selected);

  // A thread whose contact was removed or blocked closes.
  useEffect(() => {
    if (selected && contactsLoaded && !selectedEntry) {
      toast.error('This contact is no longer available');
      useMessagingStore.getState().clearConversationSelection();
    }
  }, [selected, selectedEntry, contactsLoaded]);

  const actionsFor = (e: ChatEntry) => ({
    archived: isArchived(e.peerId),
    onArchive: () => {
      const s = useMessagingStore.getState();
      if (s.isArchived(e.peerId)) {
        s.unarchiveConversation(e.peerId);
        toast.success(`Unarchived conversation with ${e.name}`);
      } else {
        s.archiveConversation(e.peerId);
        toast.success(`Archived conversation with ${e.name}`);
      }
    },
    onClear: () =>
      setConfirm({
        title: 'Clear Chat History',
        message: `Are you sure you want to clear all messages with ${e.name}? This action cannot be undone.`,
        confirmLabel: 'Clear History',
        destructive: true,
        onConfirm: () => {
          setConfirm(null);
          useMessagingStore
            .getState()
            .clearConversationHistory(e.peerId)
            .then(
              () => toast.success(`Chat history with ${e.name} cleared`),
              (err) => toast.error(`Failed to clear chat history: ${getErrorMessage(err)}`),
            );
        },
      }),
    onDelete: () =>
      setConfirm({
        title: 'Delete Conversation',
        message: `Are you sure you want to delete the conversation with ${e.name}? All messages will be permanently removed. This action cannot be undone.`,
        confirmLabel: 'Delete',
        destructive: true,
        onConfirm: () => {
          setConfirm(null);
          useMessagingStore
            .getState()
            .deleteConversation(e.peerId)
            .then(
              () => toast.success(`Conversation with ${e.name} deleted`),
              (err) => toast.error(`Failed to delete conversation: ${getErrorMessage(err)}`),
            );
        },
      }),
  });

  const openNew = (peerId: string) => {
    const s = useMessagingStore.getState();
    s.setSelectedConversation(entryId(peerId));
    if (s.isArchived(peerId)) s.unarchiveConversation(peerId);
  };

  // "/chat?peer=<id>" opens that contact's conversation; "?new=1" the new
  // conversation dialog (Ctrl+N elsewhere); "?search=1" focuses the search (Ctrl+K).
  useEffect(() => {
    if (!askedPeer && !askedNew && !askedSearch) return;
    if (askedPeer) openNew(askedPeer);
    if (askedNew) setNewOpen(true);
    if (askedSearch) searchRef.current?.focus();
    setParams({}, { replace: true });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [askedPeer, askedNew, askedSearch]);

  // Ctrl+N here starts a new conversation.
  useEffect(() => {
    const onNew = () => setNewOpen(true);
    window.addEventListener('ostrel:new-action', onNew);
    return () => window.removeEventListener('ostrel:new-action', onNew);
  }, []);

  const dialogs = (
    <>
      <ConfirmDialog state={confirm} onCancel={() => setConfirm(null)} />
      {newOpen && (
        <NewConversationDialog
          existing={new Set(entries.filter((e) => e.hasConversation).map((e) => e.peerId))}
          onSelect={openNew}
          onClose={() => setNewOpen(false)}
        />
      )}
    </>
  );

  if (selected && selectedEntry) {
    return (
      <>
        <ChatThread entry={selectedEntry} actions={actionsFor(selectedEntry)} />
        {dialogs}
      </>
    );
  }

  const firstLoadFailed = !contactsLoaded && contactsError !== null;
  const stillLoading = !contactsLoaded && contactsError === null;
  return (
    <div className="mx-auto flex h-full max-w-3xl flex-col px-4 py-4">
      <header className="mb-3 flex items-center gap-2">
        <button type="button" aria-label="Back" className="rounded-full p-2 text-fg-secondary hover:bg-surface-2" onClick={() => navigate(-1)}>
          <ChevronLeftIcon />
        </button>
        <h1 className="flex-1 text-xl font-semibold text-fg">Messages</h1>
        <button type="button" title="New conversation" aria-label="New conversation" className="brand-gradient rounded-full p-2 text-white shadow" onClick={() => setNewOpen(true)}>
          <PlusIcon />
        </button>
      </header>
      <label className="mb-3 flex items-center gap-2 rounded-xl border border-subtle bg-surface-1 px-3 py-2 focus-within:ring-2 focus-within:ring-primary">
        <SearchIcon size={16} className="text-fg-secondary" />
        <input
          ref={searchRef}
          aria-label="Search conversations"
          placeholder="Search conversations..."
          className="w-full bg-transparent text-sm text-fg outline-none placeholder:text-fg-secondary field-bare"
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
      </label>
      {archivedCount > 0 && (
        <div className="mb-3 flex gap-2" role="group" aria-label="Filter">
          {[false, true].map((arch) => (
            <button
              key={String(arch)}
              type="button"
              aria-pressed={archivedView === arch}
              onClick={() => setShowArchived(arch)}
              className={`flex items-center gap-1.5 rounded-full px-3 py-1 text-sm ${archivedView === arch ? 'bg-primary/15 text-primary-text' : 'text-fg-secondary hover:bg-surface-2'}`}
            >
              {arch && <ArchiveIcon size={14} />}
              {arch ? `Archived (${archivedCount})` : `Active (${entries.length - archivedCount})`}
            </button>
          ))}
        </div>
      )}
      {conversationsTried && messagingError && contactsLoaded && linked && (
        <div role="alert" className="mb-3 flex items-center justify-between gap-3 rounded-xl border border-subtle bg-surface-1 px-3 py-2 text-sm">
          <span className="text-error-text">Failed to load conversations: {messagingError}</span>
          <Button size="sm" variant="secondary" onClick={load}>
            Retry
          </Button>
        </div>
      )}
      <div className="min-h-0 flex-1 overflow-y-auto">
        {stillLoading ? (
          <ul aria-label="Loading conversations" className="space-y-2">
            {[0, 1, 2, 3].map((i) => (
              <li key={i} className="flex animate-pulse items-center gap-3 rounded-xl p-3">
                <div className="h-12 w-12 rounded-full bg-surface-2" />
                <div className="flex-1 space-y-2">
                  <div className="h-3 w-1/3 rounded bg-surface-2" />
                  <div className="h-3 w-2/3 rounded bg-surface-2" />
                </div>
              </li>
            ))}
          </ul>
        ) : firstLoadFailed ? (
          <div role="alert" className="flex flex-col items-center gap-3 py-16 text-center">
            <p className="text-sm text-error-text">Failed to load contacts: {contactsError}</p>
            <Button size="sm" onClick={load}>
              Retry
            </Button>
          </div>
        ) : shown.length === 0 ? (
          <div className="flex flex-col items-center gap-3 py-16 text-center text-fg-secondary">
            <ChatIcon size={48} />
            <p>{archivedView ? 'No archived conversations' : 'No conversations found'}</p>
            {!archivedView && contacts.length > 0 && (
              <button type="button" className="brand-gradient rounded-xl px-4 py-2 text-sm font-medium text-white" onClick={() => setNewOpen(true)}>
                Start a new conversation
              </button>
            )}
          </div>
        ) : (
          <ul aria-label="Conversations" className="space-y-1">
            {shown.map((e) => (
              <li
                key={e.id}
                className="relative flex items-center rounded-xl hover:bg-surface-1 focus-within:bg-surface-1"
                onContextMenu={(ev) => {
                  ev.preventDefault();
                  setMenuFor((m) => (m === e.id ? null : e.id));
                }}
              >
                <button
                  type="button"
                  aria-label={`${e.name}${e.unread > 0 ? `, ${e.unread} unread` : ''}`}
                  data-testid="chat-entry"
                  data-list-item
                  onClick={() => useMessagingStore.getState().setSelectedConversation(e.id)}
                  className="flex min-w-0 flex-1 items-center gap-3 rounded-xl p-3 text-left"
                >
                  <div className="relative">
                    <PeerAvatar peerId={e.peerId} name={e.name} avatarHash={e.avatarHash} className="h-12 w-12 text-base" />
                    {online.has(e.peerId) && (
                      <span title="Connected" className="absolute bottom-0 right-0 h-3.5 w-3.5 rounded-full border-2 border-elevated bg-success" />
                    )}
                  </div>
                  <div className="min-w-0 flex-1">
                    <div className="flex items-center gap-2">
                      <span className="truncate font-medium text-fg" title={e.name}>{e.name}</span>
                      <span className="rounded bg-success/15 px-1.5 text-[10px] font-semibold text-success-text">P2P</span>
                      {isArchived(e.peerId) && <span className="text-[10px] text-fg-secondary">Archived</span>}
                      <span className="ml-auto shrink-0 text-xs text-fg-secondary">{formatShortAge(e.timestamp)}</span>
                    </div>
                    <div className="flex items-center gap-2">
                      <span className="truncate text-sm text-fg-secondary">{e.lastMessage}</span>
                      {e.unread > 0 && (
                        <span className="brand-gradient ml-auto flex h-5 min-w-5 shrink-0 items-center justify-center rounded-full px-1.5 text-xs font-semibold text-white" data-testid="unread-badge">
                          {e.unread}
                        </span>
                      )}
                    </div>
                  </div>
                </button>
                <button
                  type="button"
                  aria-label={`Options for ${e.name}`}
                  aria-expanded={menuFor === e.id}
                  className="mr-2 rounded-full p-1.5 text-fg-secondary hover:bg-surface-2"
                  onClick={() => setMenuFor((m) => (m === e.id ? null : e.id))}
                >
                  <EllipsisIcon size={18} />
                </button>
                {menuFor === e.id && <ConversationMenu {...actionsFor(e)} onClose={() => setMenuFor(null)} />}
              </li>
            ))}
          </ul>
        )}
      </div>
      {dialogs}
    </div>
  );
}

import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { useVirtualizer } from '@tanstack/react-virtual';
import toast from 'react-hot-toast';

import { PeerAvatar } from '../../../components/PeerAvatar';
import { ChevronDownIcon, ChevronLeftIcon, ChevronUpIcon, CloseIcon, EllipsisIcon, PhoneIcon, SearchIcon } from '../../../components/icons';
import { getErrorMessage } from '../../../api';
import { createLogger } from '../../../lib/logger';
import { PAGE_SIZE, useMessagingStore } from '../store/messagingStore';
import { useNetworkStore } from '../../../stores/networkStore';
import type { ChatEntry } from '../lib/chatEntries';
import { Composer } from './Composer';
import { ConversationMenu } from './ConversationMenu';
import { MessageBubble } from './MessageBubble';

const log = createLogger('Chat');
const EMPTY: never[] = [];

export interface ConversationActions {
  archived: boolean;
  onArchive(): void;
  onClear(): void;
  onDelete(): void;
}

// One open conversation: header, search over the loaded messages, bubbles
// and the composer.
export function ChatThread({ entry, actions }: { entry: ChatEntry; actions: ConversationActions }) {
  const messages = useMessagingStore((s) => s.messages[entry.peerId] ?? EMPTY);
  const online = useNetworkStore((s) => s.connectedPeers.some((p) => p.peerId === entry.peerId));
  const [menuOpen, setMenuOpen] = useState(false);
  const [searchOpen, setSearchOpen] = useState(false);
  const [query, setQuery] = useState('');
  const [active, setActive] = useState(0);
  const [editing, setEditing] = useState<string | null>(null);
  const column = useRef<HTMLDivElement>(null);
  const searchField = useRef<HTMLInputElement>(null);

  const matches = useMemo(() => {
    if (!query.trim()) return [];
    const q = query.toLowerCase();
    return messages.filter((m) => String(m.content).toLowerCase().includes(q)).map((m) => m.messageId);
  }, [messages, query]);

  const rows = useVirtualizer({
    count: messages.length,
    getScrollElement: () => column.current,
    estimateSize: () => 64,
    overscan: 8,
    getItemKey: (i) => messages[i].messageId,
  });

  // New messages at the end bring the end into view; an older page put in
  // front keeps the message that was first where it was.
  const firstId = useRef<string | null>(null);
  const older = useRef<{ busy: boolean; more: boolean }>({ busy: false, more: true });
  // Whether the view rests at the newest message. Content that grows after
  // the scroll (a picture that loads) keeps it there; a scroll up leaves it.
  const atEnd = useRef(true);
  const lastTop = useRef(0);
  useEffect(() => {
    older.current = { busy: false, more: true };
    firstId.current = null;
    lastId.current = null;
    atEnd.current = true;
  }, [entry.peerId]);
  const lastId = useRef<string | null>(null);
  useLayoutEffect(() => {
    if (messages.length === 0) return;
    const [previousFirst, previousLast] = [firstId.current, lastId.current];
    firstId.current = messages[0].messageId;
    lastId.current = messages[messages.length - 1].messageId;
    const kept = previousFirst ? messages.findIndex((m) => m.messageId === previousFirst) : -1;
    if (kept > 0) rows.scrollToIndex(kept, { align: 'start' });
    else if (lastId.current !== previousLast) {
      atEnd.current = true;
      rows.scrollToIndex(messages.length - 1, { align: 'end' });
    }
  }, [messages, rows]);

  const total = rows.getTotalSize();
  useLayoutEffect(() => {
    const el = column.current;
    if (!el || !atEnd.current || messages.length === 0) return;
    el.scrollTop = el.scrollHeight;
    lastTop.current = el.scrollTop;
  }, [total, messages.length]);

  const onScroll = () => {
    const el = column.current;
    if (!el) return;
    if (el.scrollHeight - el.scrollTop - el.clientHeight < 48) atEnd.current = true;
    else if (el.scrollTop < lastTop.current) atEnd.current = false;
    lastTop.current = el.scrollTop;
    if (el.scrollTop > 120 || older.current.busy || !older.current.more || messages.length < PAGE_SIZE) return;
    older.current.busy = true;
    void useMessagingStore
      .getState()
      .loadOlderMessages(entry.peerId)
      .then((more) => (older.current = { busy: false, more }));
  };

  // An open, visible thread counts as read.
  useEffect(() => {
    if (document.visibilityState === 'visible') void useMessagingStore.getState().markConversationRead(entry.peerId);
  }, [entry.peerId, messages.length]);

  useEffect(() => {
    const id = matches[active];
    const index = id ? messages.findIndex((m) => m.messageId === id) : -1;
    if (index >= 0) rows.scrollToIndex(index, { align: 'center' });
  }, [matches, active, messages, rows]);

  const closeSearch = () => {
    setSearchOpen(false);
    setQuery('');
    setActive(0);
  };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'f') {
        e.preventDefault();
        setSearchOpen(true);
        setTimeout(() => searchField.current?.select(), 0);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const save = async (messageId: string, text: string) => {
    setEditing(null);
    try {
      await useMessagingStore.getState().editMessage(messageId, text, entry.peerId);
      toast.success('Message edited');
    } catch (err) {
      log.error('Failed to edit message:', err);
      toast.error(`Failed to edit message: ${getErrorMessage(err)}`);
    }
  };

  const headerButton = 'rounded-full p-2 hover:bg-surface-2';
  return (
    <div className="flex h-full flex-col">
      <header className="flex items-center gap-3 border-b border-subtle bg-elevated px-4 py-3">
        <button type="button" aria-label="Back to conversations" className={headerButton} onClick={() => useMessagingStore.getState().setSelectedConversation(null)}>
          <ChevronLeftIcon />
        </button>
        <div className="relative">
          <PeerAvatar peerId={entry.peerId} name={entry.name} avatarHash={entry.avatarHash} className="h-10 w-10 text-sm" />
          {online && <span className="absolute bottom-0 right-0 h-3 w-3 rounded-full border-2 border-elevated bg-success" />}
        </div>
        <div className="min-w-0 flex-1">
          <h2 className="truncate font-semibold text-fg" title={entry.name}>{entry.name}</h2>
          <p className={`text-xs ${online ? 'text-success-text' : 'text-fg-secondary'}`}>{online ? 'Online' : 'Offline'}</p>
        </div>
        <button
          type="button"
          title="Search messages (Ctrl+F)"
          aria-label="Search messages"
          aria-pressed={searchOpen}
          className={`${headerButton} ${searchOpen ? 'text-primary-text' : 'text-fg-secondary'}`}
          onClick={() => (searchOpen ? closeSearch() : setSearchOpen(true))}
        >
          <SearchIcon />
        </button>
        <button type="button" title="Calls coming soon" aria-label="Calls coming soon" disabled className={`${headerButton} text-fg-secondary opacity-50`}>
          <PhoneIcon />
        </button>
        <div className="relative">
          <button
            type="button"
            aria-label="Conversation options"
            aria-expanded={menuOpen}
            className={`${headerButton} ${menuOpen ? 'text-primary-text' : 'text-fg-secondary'}`}
            onClick={() => setMenuOpen((o) => !o)}
          >
            <EllipsisIcon />
          </button>
          {menuOpen && <ConversationMenu {...actions} onClose={() => setMenuOpen(false)} />}
        </div>
      </header>
      {searchOpen && (
        <div className="flex items-center gap-2 border-b border-subtle bg-elevated px-4 py-2">
          <SearchIcon size={16} className="text-fg-secondary" />
          <input
            ref={searchField}
            autoFocus
            aria-label="Search messages"
            placeholder="Search messages..."
            value={query}
            onChange={(e) => {
              setQuery(e.target.value);
              setActive(0);
            }}
            onKeyDown={(e) => {
              if (e.key === 'Escape') closeSearch();
              else if (e.key === 'Enter' && matches.length > 0) {
                setActive((i) => (e.shiftKey ? (i - 1 + matches.length) % matches.length : (i + 1) % matches.length));
              }
            }}
            className="flex-1 bg-transparent text-sm text-fg outline-none placeholder:text-fg-secondary"
          />
          {query.trim() !== '' &&
            (matches.length > 0 ? (
              <span className="text-xs text-fg-secondary">{active + 1} of {matches.length}</span>
            ) : (
              <span className="text-xs text-error-text">No results</span>
            ))}
          {matches.length > 0 && (
            <>
              <button type="button" title="Previous match (Shift+Enter)" aria-label="Previous match" className={headerButton} onClick={() => setActive((i) => (i - 1 + matches.length) % matches.length)}>
                <ChevronUpIcon size={16} />
              </button>
              <button type="button" title="Next match (Enter)" aria-label="Next match" className={headerButton} onClick={() => setActive((i) => (i + 1) % matches.length)}>
                <ChevronDownIcon size={16} />
              </button>
            </>
          )}
          <button type="button" aria-label="Close search" className={headerButton} onClick={closeSearch}>
            <CloseIcon size={16} />
          </button>
        </div>
      )}
      <div ref={column} onScroll={onScroll} className="flex-1 overflow-y-auto px-4 py-4" tabIndex={0} aria-label="Messages" role="log">
        <div className="relative mx-auto max-w-3xl" style={{ height: rows.getTotalSize() }}>
          {rows.getVirtualItems().map((row) => {
            const m = messages[row.index];
            const at = matches.indexOf(m.messageId);
            const match = at < 0 ? 'none' : at === active ? 'active' : 'match';
            return (
              <div
                key={row.key}
                data-index={row.index}
                data-id={m.messageId}
                ref={rows.measureElement}
                className="absolute left-0 top-0 w-full pb-2"
                style={{ transform: `translateY(${row.start}px)` }}
              >
                <MessageBubble
                  message={m}
                  query={searchOpen ? query : ''}
                  match={match}
                  editing={editing === m.messageId}
                  onStartEdit={() => setEditing(m.messageId)}
                  onEndEdit={() => setEditing(null)}
                  onSave={(text) => void save(m.messageId, text)}
                />
              </div>
            );
          })}
        </div>
      </div>
      <Composer peerId={entry.peerId} />
    </div>
  );
}

import { useEffect, useRef, useState } from 'react';

import { PeerAvatar } from '../../../components/PeerAvatar';
import { Dialog, DialogHeader } from '../../../components/Dialog';
import { SearchIcon } from '../../../components/icons';
import { useContactsStore } from '../../../stores/contactsStore';
import type { Contact } from '../../../api/types';

export function NewConversationDialog({
  existing,
  onSelect,
  onClose,
}: {
  existing: Set<string>;
  onSelect(peerId: string): void;
  onClose(): void;
}) {
  const contacts = useContactsStore((s) => s.contacts);
  const [search, setSearch] = useState('');
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    void useContactsStore.getState().loadContacts();
    const t = setTimeout(() => field.current?.focus(), 100);
    return () => clearTimeout(t);
  }, []);

  const q = search.toLowerCase();
  const matching = contacts.filter((c) => c.displayName.toLowerCase().includes(q));
  const fresh = matching.filter((c) => !existing.has(c.peerId));
  const known = matching.filter((c) => existing.has(c.peerId));
  const row = (c: Contact, isNew: boolean) => (
    <li key={c.peerId}>
      <button
        type="button"
        className="flex w-full items-center gap-3 rounded-xl px-3 py-2 text-left hover:bg-surface-2"
        onClick={() => {
          onSelect(c.peerId);
          onClose();
        }}
      >
        <PeerAvatar peerId={c.peerId} name={c.displayName} avatarHash={c.avatarHash ?? null} className="h-10 w-10 text-sm" />
        <span className="min-w-0 flex-1">
          <span className="block truncate text-sm font-medium text-fg">{c.displayName}</span>
          <span className="block truncate font-mono text-xs text-fg-secondary">{c.peerId.slice(0, 16)}...</span>
        </span>
        {isNew && <span className="rounded-full bg-primary/15 px-2 py-0.5 text-xs font-medium text-primary-text">New</span>}
      </button>
    </li>
  );

  return (
    <Dialog title="New Conversation" onClose={onClose}>
      <DialogHeader title="New Conversation" onClose={onClose} />
      <div className="px-5 pt-4">
        <label className="flex items-center gap-2 rounded-xl border border-subtle bg-surface-1 px-3 py-2 focus-within:ring-2 focus-within:ring-primary">
          <SearchIcon size={16} className="text-fg-secondary" />
          <input
            ref={field}
            aria-label="Search contacts"
            placeholder="Search contacts..."
            className="w-full bg-transparent text-sm text-fg outline-none placeholder:text-fg-secondary field-bare"
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
        </label>
      </div>
      <div className="max-h-[50vh] overflow-y-auto px-3 py-3">
        {contacts.length === 0 ? (
          <p className="px-2 py-6 text-center text-sm text-fg-secondary">No contacts yet. Add contacts from the Network page.</p>
        ) : matching.length === 0 ? (
          <p className="px-2 py-6 text-center text-sm text-fg-secondary">No matching contacts found.</p>
        ) : (
          <>
            <ul>{fresh.map((c) => row(c, true))}</ul>
            {known.length > 0 && fresh.length > 0 && (
              <h3 className="px-3 pb-1 pt-3 text-xs font-semibold uppercase tracking-wide text-fg-secondary">Existing conversations</h3>
            )}
            <ul>{known.map((c) => row(c, false))}</ul>
          </>
        )}
      </div>
    </Dialog>
  );
}

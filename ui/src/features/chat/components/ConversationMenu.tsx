import { useEffect, useRef } from 'react';

import { ArchiveIcon, CloseIcon, TrashIcon } from '../../../components/icons';
import { useDismiss } from '../../../components/useDismiss';

// The drop-down of a conversation: archive toggle, clear, delete. A press
// outside or Escape closes it.
export function ConversationMenu({
  archived,
  onArchive,
  onClear,
  onDelete,
  onClose,
}: {
  archived: boolean;
  onArchive(): void;
  onClear(): void;
  onDelete(): void;
  onClose(): void;
}) {
  const menu = useRef<HTMLDivElement>(null);
  useDismiss(menu, onClose);
  useEffect(() => menu.current?.querySelector<HTMLElement>('[role=menuitem]')?.focus(), []);
  const item = 'flex w-full items-center gap-2 px-3 py-2 text-left text-sm hover:bg-surface-2 focus:bg-surface-2 focus:outline-none';
  const run = (f: () => void) => () => {
    onClose();
    f();
  };
  return (
    <div
      ref={menu}
      role="menu"
      className="absolute right-0 top-full z-20 mt-1 w-52 overflow-hidden rounded-xl border border-subtle bg-elevated py-1 shadow-lg"
      onClick={(e) => e.stopPropagation()}
    >
      <button type="button" role="menuitem" className={`${item} text-fg`} onClick={run(onArchive)}>
        <ArchiveIcon size={16} /> {archived ? 'Unarchive' : 'Archive'}
      </button>
      <button type="button" role="menuitem" className={`${item} text-fg`} onClick={run(onClear)}>
        <TrashIcon size={16} /> Clear History
      </button>
      <div className="my-1 border-t border-subtle" />
      <button type="button" role="menuitem" className={`${item} text-error-text`} onClick={run(onDelete)}>
        <CloseIcon size={16} /> Delete Conversation
      </button>
    </div>
  );
}

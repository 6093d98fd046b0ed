import { useRef } from 'react';

import { CalendarIcon, ClockIcon, EyeSlashIcon, MoonIcon } from '../../../components/icons';
import { useDismiss } from '../../../components/useDismiss';

const SNOOZES = [
  { hours: 24, label: 'For 24 hours', Icon: ClockIcon },
  { hours: 168, label: 'For 7 days', Icon: CalendarIcon },
  { hours: 720, label: 'For 30 days', Icon: MoonIcon },
] as const;

// A feed card's drop-down: hide the post or snooze its author.
export function FeedPostMenu({
  isOpen,
  onClose,
  onHide,
  onSnooze,
  authorName,
}: {
  isOpen: boolean;
  onClose(): void;
  onHide(): void;
  onSnooze(hours: number): void;
  authorName: string;
}) {
  if (!isOpen) return null;
  return <OpenMenu onClose={onClose} onHide={onHide} onSnooze={onSnooze} authorName={authorName} />;
}

function OpenMenu({ onClose, onHide, onSnooze, authorName }: { onClose(): void; onHide(): void; onSnooze(hours: number): void; authorName: string }) {
  const panel = useRef<HTMLDivElement>(null);
  useDismiss(panel, onClose, '[data-menu-button]');
  const item = 'flex w-full items-center gap-2 px-4 py-2 text-left text-sm text-fg hover:bg-surface-2';
  return (
    <div ref={panel} role="menu" className="absolute right-0 top-9 z-10 w-56 overflow-hidden rounded-xl border border-subtle bg-elevated py-1 shadow-lg">
      <button
        type="button"
        role="menuitem"
        className={item}
        onClick={() => {
          onHide();
          onClose();
        }}
      >
        <EyeSlashIcon size={16} /> Hide this post
      </button>
      <p className="truncate border-t border-subtle px-4 pb-1 pt-2 text-xs text-fg-secondary" title={`Snooze ${authorName}`}>
        Snooze {authorName}
      </p>
      {SNOOZES.map(({ hours, label, Icon }) => (
        <button
          key={hours}
          type="button"
          role="menuitem"
          className={item}
          onClick={() => {
            onSnooze(hours);
            onClose();
          }}
        >
          <Icon size={16} /> {label}
        </button>
      ))}
    </div>
  );
}

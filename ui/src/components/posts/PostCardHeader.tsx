import type { ReactNode } from 'react';

import { EllipsisIcon } from '../icons';
import { exactTime, formatTimeAgo } from '../../lib/posts';

// A post card's first line: the author's avatar, name with an optional badge, the post's
// age (exact time as tooltip) and the options button with its menu.
export function PostCardHeader({
  name,
  avatar,
  badge,
  timestamp,
  menuLabel,
  menuOpen,
  onMenu,
  menu,
}: {
  name: string;
  avatar: ReactNode;
  badge?: ReactNode;
  timestamp: number;
  menuLabel: string;
  menuOpen: boolean;
  onMenu(open: boolean): void;
  menu: ReactNode;
}) {
  return (
    <div className="flex items-center gap-3">
      {avatar}
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-2">
          <span className="truncate font-semibold text-fg" title={name}>{name}</span>
          {badge}
        </div>
        <p className="text-xs text-fg-secondary" title={exactTime(timestamp)}>
          {formatTimeAgo(timestamp)}
        </p>
      </div>
      <div className="relative">
        <button
          type="button"
          data-menu-button
          aria-label={menuLabel}
          aria-haspopup="menu"
          aria-expanded={menuOpen}
          onClick={() => onMenu(!menuOpen)}
          className="rounded-lg p-1.5 text-fg-secondary hover:bg-surface-2"
        >
          <EllipsisIcon />
        </button>
        {menu}
      </div>
    </div>
  );
}

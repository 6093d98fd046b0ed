import { useCallback, useRef, useState, type ComponentType } from 'react';
import { NavLink, useLocation } from 'react-router';

import { useConnectionState } from '../app/ConnectionBanner';
import { useGlobalShortcuts } from '../app/useGlobalShortcuts';
import { shortId } from '../lib/names';
import { useIdentityStore, useUnlockedIdentity } from '../stores/identityStore';
import { peopleConnected, useNetworkStore } from '../stores/networkStore';
import { useSettingsStore } from '../stores/settingsStore';
import { CustomizeMenu } from './CustomizeMenu';
import { OwnAvatar } from './PeerAvatar';
import {
  AnchorIcon,
  ChatIcon,
  ChevronDownIcon,
  ChevronRightIcon,
  CogIcon,
  GlobeIcon,
  GridIcon,
  LockIcon,
  NewspaperIcon,
  UserGroupIcon,
  type IconProps,
} from './icons';
import { ShortcutsDialog } from './ShortcutsDialog';

export const navItems: { route: string; label: string; description: string; Icon: ComponentType<IconProps> }[] = [
  { route: '/chat', label: 'Messages', description: 'Direct conversations', Icon: ChatIcon },
  { route: '/wall', label: 'My Wall', description: 'Your posts & content', Icon: NewspaperIcon },
  { route: '/feed', label: 'Feed', description: 'Updates from contacts', Icon: GridIcon },
  { route: '/boards', label: 'Boards', description: 'Community discussions', Icon: UserGroupIcon },
  { route: '/network', label: 'Network', description: 'Contacts & connections', Icon: GlobeIcon },
];

// Hooks run when "Messages" is chosen (the chat clears its selection).
export const onMessagesChosen = new Set<() => void>();

export interface NetworkLine {
  text: string;
  dot: 'tertiary' | 'warning' | 'success';
  pulse: boolean;
  presence: 'tertiary' | 'warning' | 'success';
  presenceTitle: string;
}

// The status line and the presence dot from the network store.
export function networkLine(running: boolean, status: string, peers: number, showOnline: boolean): NetworkLine {
  if (!running) {
    return { text: 'Network offline', dot: 'tertiary', pulse: false, presence: 'tertiary', presenceTitle: 'Offline - Network not running' };
  }
  if (status === 'connecting') {
    return { text: 'Connecting...', dot: 'warning', pulse: false, presence: 'warning', presenceTitle: 'Connecting...' };
  }
  const text = peers > 0 ? `${peers} peer${peers === 1 ? '' : 's'} connected` : 'No peers found';
  return {
    text,
    dot: 'success',
    pulse: status === 'connected',
    presence: showOnline ? 'success' : 'tertiary',
    presenceTitle: showOnline ? 'Online' : 'Appearing offline',
  };
}

const dotColour = { tertiary: 'bg-fg-tertiary', warning: 'bg-warning', success: 'bg-success' };

// The Messages item's badge: the unread count, "99+" above 99.
export function unreadBadge(count: number): string | null {
  if (!Number.isFinite(count) || count <= 0) return null;
  return count > 99 ? '99+' : String(Math.floor(count));
}

export function Sidebar({ unread = 0 }: { unread?: number }) {
  useGlobalShortcuts();
  const [menuOpen, setMenuOpen] = useState(false);
  const brand = useRef<HTMLButtonElement>(null);
  const closeMenu = useCallback(() => setMenuOpen(false), []);
  const identity = useUnlockedIdentity();
  const lock = useIdentityStore((s) => s.lock);
  const [locking, setLocking] = useState(false);
  const showOnline = useSettingsStore((s) => s.showOnlineStatus);
  const { isRunning, status, stats, connectedPeers } = useNetworkStore();
  // Without the program its network is not reachable either.
  const linked = useConnectionState() === 'connected';
  const line = networkLine(isRunning && linked, status, peopleConnected(connectedPeers, stats.relayAddresses).length, showOnline);
  const badge = unreadBadge(unread);
  const { pathname } = useLocation();

  const onLock = async () => {
    setLocking(true);
    await lock();
    setLocking(false);
  };

  return (
    <aside className="flex h-full w-72 shrink-0 flex-col border-r border-subtle bg-elevated">
      <div className="relative p-3">
        <button
          ref={brand}
          type="button"
          title="Customize Ostrel"
          aria-label="Customize Ostrel"
          aria-expanded={menuOpen}
          aria-controls="customize-menu"
          onClick={() => setMenuOpen((o) => !o)}
          className="flex w-full items-center gap-3 rounded-xl p-2 text-left hover:bg-surface-1"
        >
          <span className="brand-gradient flex h-10 w-10 items-center justify-center rounded-xl text-white">
            <AnchorIcon size={22} />
          </span>
          <span className="flex-1">
            <span className="block text-lg font-bold text-fg">Ostrel</span>
            <span className="block text-xs text-fg-secondary">Decentralized Chat</span>
          </span>
          <ChevronDownIcon size={16} className={`text-fg-secondary transition-transform ${menuOpen ? 'rotate-180' : ''}`} />
        </button>
        <CustomizeMenu open={menuOpen} onClose={closeMenu} anchor={brand} />
      </div>

      {identity && (
        <NavLink to="/settings" className="mx-3 mb-2 flex items-center gap-3 rounded-xl bg-surface-1 p-3 hover:bg-surface-2" aria-label="Your profile">
          <span className="relative">
            <OwnAvatar className="h-10 w-10 text-sm" />
            <span
              title={line.presenceTitle}
              className={`absolute -bottom-0.5 -right-0.5 h-3 w-3 rounded-full border-2 border-elevated ${dotColour[line.presence]} ${
                line.pulse && line.presence === 'success' ? 'animate-pulse' : ''
              }`}
            />
          </span>
          <span className="min-w-0 flex-1">
            <span className="block truncate text-sm font-semibold text-fg" title={identity.displayName}>
              {identity.displayName}
            </span>
            <span className="block font-mono text-xs text-fg-secondary">{shortId(identity.peerId, 8, 6)}</span>
          </span>
        </NavLink>
      )}

      <nav aria-label="Main" className="flex-1 space-y-1 overflow-y-auto px-3 py-2">
        {navItems.map(({ route, label, description, Icon }) => {
          const active = pathname.startsWith(route);
          return (
            <NavLink
              key={route}
              to={route}
              onClick={() => route === '/chat' && onMessagesChosen.forEach((f) => f())}
              className={`group flex items-center gap-3 rounded-xl border p-2.5 ${
                active ? 'brand-tint border-primary/20' : 'border-transparent hover:bg-surface-1'
              }`}
            >
              <span
                className={`flex h-9 w-9 items-center justify-center rounded-lg ${active ? 'brand-gradient text-white' : 'bg-surface-2 text-fg-secondary'}`}
              >
                <Icon size={18} />
              </span>
              <span className="min-w-0 flex-1">
                <span className={`block text-sm font-medium ${active ? 'text-primary-text' : 'text-fg'}`}>{label}</span>
                <span className="block truncate text-xs text-fg-secondary">{description}</span>
              </span>
              {route === '/chat' && badge && (
                <span
                  data-testid="nav-unread"
                  aria-label={`${unread} unread`}
                  className="brand-gradient min-w-5 rounded-full px-1.5 text-center text-xs font-semibold leading-5 text-white"
                >
                  {badge}
                </span>
              )}
              <ChevronRightIcon size={14} className="text-fg-secondary opacity-0 group-hover:opacity-100" />
            </NavLink>
          );
        })}
      </nav>

      <div className="space-y-1 border-t border-subtle px-3 py-2">
        <NavLink
          to="/settings"
          className={`flex items-center gap-3 rounded-xl p-2.5 text-sm ${
            pathname.startsWith('/settings') ? 'brand-tint text-primary-text' : 'text-fg hover:bg-surface-1'
          }`}
        >
          <CogIcon size={18} />
          Settings
        </NavLink>
        {identity && (
          <button
            type="button"
            onClick={onLock}
            disabled={locking}
            className="flex w-full items-center gap-3 rounded-xl p-2.5 text-sm text-fg hover:bg-surface-1 disabled:opacity-60"
          >
            <span className="flex h-7 w-7 items-center justify-center rounded-lg bg-warning/15 text-warning-text">
              <LockIcon size={16} />
            </span>
            {locking ? 'Locking...' : 'Lock Account'}
          </button>
        )}
      </div>

      <div className="flex items-center gap-2 border-t border-subtle px-5 py-3 text-xs text-fg-secondary" role="status" data-testid="network-status">
        <span className={`h-2 w-2 rounded-full ${dotColour[line.dot]} ${line.pulse ? 'animate-pulse' : ''}`} />
        {line.text}
      </div>
      <ShortcutsDialog />
    </aside>
  );
}

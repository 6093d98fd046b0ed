// Global keys of the main layout, as a pure decision over one key-down.

// In the sidebar's order: Ctrl+1 to Ctrl+6, and Alt+arrows walk them.
export const pageRoutes = ['/chat', '/wall', '/feed', '/boards', '/network', '/settings'] as const;

export type ShortcutAction =
  | { kind: 'navigate'; to: string }
  | { kind: 'event'; name: 'ostrel:escape' | 'ostrel:show-shortcuts' | 'ostrel:new-action' | 'ostrel:quick-search' }
  | { kind: 'list'; step: 1 | -1 }
  | { kind: 'none' };

export interface KeyInput {
  key: string;
  ctrl: boolean;
  alt: boolean;
  shift: boolean;
  typing: boolean;
}

// Index of the first page whose route the current path begins with, or -1.
export function pageIndex(path: string): number {
  return pageRoutes.findIndex((r) => path.startsWith(r));
}

// What a key-down does, and whether the browser's default is prevented.
export function decideShortcut(k: KeyInput, path: string): { action: ShortcutAction; prevent: boolean } {
  const none = { action: { kind: 'none' } as ShortcutAction, prevent: false };
  if (k.ctrl && !k.alt && !k.shift) {
    const n = /^[0-9]$/.test(k.key) ? Number(k.key) : NaN;
    if (n >= 1 && n <= pageRoutes.length) return { action: { kind: 'navigate', to: pageRoutes[n - 1] }, prevent: true };
    if (k.key === 'n' || k.key === 'N') return { action: { kind: 'event', name: 'ostrel:new-action' }, prevent: true };
    if (k.key === 'k' || k.key === 'K') return { action: { kind: 'event', name: 'ostrel:quick-search' }, prevent: true };
  }
  if (k.key === 'Escape') return { action: { kind: 'event', name: 'ostrel:escape' }, prevent: false };
  if (k.alt && !k.typing && (k.key === 'ArrowLeft' || k.key === 'ArrowRight')) {
    const i = pageIndex(path);
    if (i === -1) return { ...none, prevent: true };
    const target = k.key === 'ArrowLeft' ? Math.max(i - 1, 0) : Math.min(i + 1, pageRoutes.length - 1);
    if (target === i) return { ...none, prevent: true };
    return { action: { kind: 'navigate', to: pageRoutes[target] }, prevent: true };
  }
  if (k.ctrl && k.key === '/') return { action: { kind: 'event', name: 'ostrel:show-shortcuts' }, prevent: true };
  if (!k.ctrl && !k.alt && !k.typing) {
    if (k.key === 'j' || k.key === 'ArrowDown') return { action: { kind: 'list', step: 1 }, prevent: false };
    if (k.key === 'k' || k.key === 'ArrowUp') return { action: { kind: 'list', step: -1 }, prevent: false };
  }
  return none;
}

// The list item focus moves to: the next or previous of `count` items from
// `current` (-1: none focused yet), staying inside the list.
export function listTarget(current: number, count: number, step: 1 | -1): number {
  if (count === 0) return -1;
  if (current < 0) return step === 1 ? 0 : count - 1;
  return Math.min(Math.max(current + step, 0), count - 1);
}

export interface ShortcutEntry {
  key: string;
  ctrl?: boolean;
  alt?: boolean;
  shift?: boolean;
  description: string;
}

export const shortcutList: readonly ShortcutEntry[] = [
  { key: '1', ctrl: true, description: 'Go to Messages' },
  { key: '2', ctrl: true, description: 'Go to My Wall' },
  { key: '3', ctrl: true, description: 'Go to Feed' },
  { key: '4', ctrl: true, description: 'Go to Boards' },
  { key: '5', ctrl: true, description: 'Go to Network' },
  { key: '6', ctrl: true, description: 'Go to Settings' },
  { key: 'N', ctrl: true, description: 'New message/post' },
  { key: 'K', ctrl: true, description: 'Quick search' },
  { key: '/', ctrl: true, description: 'Show shortcuts' },
  { key: 'Escape', description: 'Close dialog/modal' },
  { key: '←', alt: true, description: 'Previous page' },
  { key: '→', alt: true, description: 'Next page' },
  { key: '↑/k', description: 'Previous item in list' },
  { key: '↓/j', description: 'Next item in list' },
  { key: 'Enter', description: 'Select/activate item' },
];

export function keyLabel(e: ShortcutEntry): string {
  return [e.ctrl && 'Ctrl', e.alt && 'Alt', e.shift && 'Shift', e.key].filter(Boolean).join(' + ');
}

const has = (d: string, words: string[]) => words.some((w) => d.includes(w));

export const shortcutGroups: { title: string; entries: ShortcutEntry[] }[] = [
  { title: 'Navigation', entries: shortcutList.filter((e) => has(e.description, ['Go to', 'page'])) },
  { title: 'Actions', entries: shortcutList.filter((e) => has(e.description, ['New', 'search', 'Close', 'Show'])) },
  { title: 'List Navigation', entries: shortcutList.filter((e) => has(e.description, ['item', 'Select'])) },
];

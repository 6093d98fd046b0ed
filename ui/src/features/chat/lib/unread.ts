// Unread messages across conversations; counts that are not whole
// non-negative numbers count as none.
export function totalUnread(conversations: { unreadCount: number }[]): number {
  let total = 0;
  for (const c of conversations) {
    const n = c.unreadCount;
    if (Number.isFinite(n) && n > 0) total += Math.floor(n);
  }
  return total;
}

// The window title with the unread count in front when there is one.
export function windowTitle(unread: number, base = 'Ostrel'): string {
  return unread > 0 ? `(${unread > 99 ? '99+' : unread}) ${base}` : base;
}

import { describe, expect, it } from 'vitest';

import { totalUnread, windowTitle } from './unread';

describe('unread counts', () => {
  it.each([
    [[], 0],
    [[{ unreadCount: 2 }, { unreadCount: 0 }, { unreadCount: 3 }], 5],
    [[{ unreadCount: -1 }, { unreadCount: Number.NaN }, { unreadCount: 1 }], 1],
  ])('totalUnread(%j) is %i', (list, want) => expect(totalUnread(list)).toBe(want));

  it.each([
    [0, 'Ostrel'],
    [1, '(1) Ostrel'],
    [100, '(99+) Ostrel'],
  ])('windowTitle(%i) is %s', (n, want) => expect(windowTitle(n)).toBe(want));
});

import { describe, expect, it } from 'vitest';

import { inviteLink } from './networkLogic';

describe('inviteLink', () => {
  it.each([
    ['https://invite.example', 'ostrel://abc', 'https://invite.example/add-friend/abc'],
    ['https://invite.example/', 'ostrel://abc', 'https://invite.example/add-friend/abc'],
    [null, 'ostrel://abc', null],
    ['https://invite.example', null, null],
    ['https://invite.example', '/ip4/1.2.3.4/tcp/1', null],
  ])('base %j and link %j', (base, link, want) => expect(inviteLink(base, link)).toBe(want));
});

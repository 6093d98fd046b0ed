import { describe, expect, it } from 'vitest';

import { inviteLink, RELAY_NO_PEER_ID, RELAY_NOT_AN_ADDRESS, relayAddressProblem, relayDialFailure } from './networkLogic';

describe('inviteLink', () => {
  it.each([
    ['https://invite.example', 'ostrel://abc', 'https://invite.example/add-friend/abc'],
    ['https://invite.example/', 'ostrel://abc', 'https://invite.example/add-friend/abc'],
    [null, 'ostrel://abc', null],
    ['https://invite.example', null, null],
    ['https://invite.example', '/ip4/1.2.3.4/tcp/1', null],
  ])('base %j and link %j', (base, link, want) => expect(inviteLink(base, link)).toBe(want));
});

describe('relay field', () => {
  const good = '/ip4/203.0.113.7/tcp/4001/p2p/12D3KooWRelay';
  it.each([
    ['', 'Enter a relay address'],
    ['   ', 'Enter a relay address'],
    ['relay.example.org:4001', RELAY_NOT_AN_ADDRESS],
    ['/ip4/203.0.113.7/tcp/4001', RELAY_NO_PEER_ID],
    [good, null],
    [`  ${good}  `, null],
  ])('%j before dialling', (text, want) => expect(relayAddressProblem(text)).toBe(want));

  it.each([
    [{ code: 'VALIDATION_ERROR', message: 'Please check your input', details: 'Validation error: Invalid multiaddress: invalid multiaddr: malformed message' }, RELAY_NOT_AN_ADDRESS],
    [{ code: 'NETWORK_NOT_INITIALIZED', message: 'Network not initialized' }, 'The network is not running. Start the network first.'],
    [{ code: 'NETWORK_ERROR', message: 'A network error occurred', details: 'Network error: Dial failed: connection refused' }, 'Could not connect to this relay: Dial failed: connection refused'],
    ['timed out', 'Could not connect to this relay: timed out'],
  ])('failure %j', (err, want) => {
    const line = relayDialFailure(err);
    expect(line).toBe(want);
    expect(line).not.toMatch(/multiaddr|Please check your input/);
  });
});

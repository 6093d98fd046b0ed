import { beforeEach, describe, expect, it, vi } from 'vitest';

// The backend as a table of answers; a function answer may throw.
const answers: Record<string, unknown> = {};
const sent: string[] = [];
// Who listens to the state of the link to the program.
const link = vi.hoisted(() => ({ listeners: [] as ((state: string) => void)[] }));
vi.mock('../src/api/bridge', () => ({
  onConnectionState: (fn: (state: string) => void) => {
    link.listeners.push(fn);
    return () => undefined;
  },
  invoke: vi.fn(async (cmd: string) => {
    sent.push(cmd);
    const a = answers[cmd];
    if (typeof a === 'function') return a();
    return a ?? null;
  }),
  listen: vi.fn(async () => () => undefined),
}));
const toasts: string[] = [];
vi.mock('react-hot-toast', () => {
  const t = Object.assign((m: string) => toasts.push(`plain:${m}`), {
    success: (m: string) => toasts.push(`success:${m}`),
    error: (m: string) => toasts.push(`error:${m}`),
    dismiss: () => toasts.push('dismiss'),
  });
  return { default: t };
});

import { handleDeepLink, handleNetworkEvent, MAX_DEEP_LINK_LENGTH } from '../src/app/eventBridge';
import { defaultSettings, mergeStoredSettings, useSettingsStore } from '../src/stores/settingsStore';
import { defaultStats, forgetNetworkWhileUnreachable, peopleConnected, relayStatusFrom, stopped, useNetworkStore } from '../src/stores/networkStore';
import { useIdentityStore } from '../src/stores/identityStore';
import { useContactsStore } from '../src/stores/contactsStore';
import { call } from '../src/api/client';

const fail = (message: string, code = 'X') => () => {
  throw { code, message };
};

beforeEach(() => {
  for (const k of Object.keys(answers)) delete answers[k];
  sent.length = 0;
  toasts.length = 0;
  useNetworkStore.setState({ ...stopped, pendingDeepLinkContact: null });
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

describe('stored settings', () => {
  it('keep valid fields and fall back for values the page never stores', () => {
    expect(
      mergeStoredSettings({
        theme: 'dark',
        accentColor: 'neon',
        fontSize: 'huge',
        autoStartNetwork: 'yes',
        showOnlineStatus: false,
        bootstrapNodes: ['/ip4/1.2.3.4/tcp/1', '/ip4/1.2.3.4/tcp/1'],
        avatarUrls: { '12D3KooWAnn': 'javascript:alert(1)' },
      }),
    ).toEqual({ theme: 'dark', showOnlineStatus: false, bootstrapNodes: ['/ip4/1.2.3.4/tcp/1'] });
    expect(mergeStoredSettings(null)).toEqual({});
    expect(defaultSettings.accentColor).toBe('blue');
  });

  it.each([
    // A photo kept before photos were per account names nobody: it is dropped.
    [{ avatarUrl: 'data:image/png;base64,AAAA' }, {}],
    [{ avatarUrls: { '12D3KooWAnn': 'data:image/png;base64,AAAA' } }, { avatarUrls: { '12D3KooWAnn': 'data:image/png;base64,AAAA' } }],
    [JSON.parse('{"avatarUrls":{"__proto__":"data:image/png;base64,AAAA"}}'), {}],
    [{ avatarUrls: { 'not a peer id': 'data:image/png;base64,AAAA' } }, {}],
    [{ avatarUrls: ['data:image/png;base64,AAAA'] }, {}],
  ])('stored photos %j read as %j', (stored, want) => expect(mergeStoredSettings(stored)).toEqual(want));

  it('a photo belongs to the account it was chosen for', () => {
    const s = useSettingsStore.getState();
    s.setAvatarUrl('12D3KooWAnn', 'data:image/jpeg;base64,QQ==');
    s.setAvatarUrl('12D3KooWBen', 'data:image/jpeg;base64,Qg==');
    s.setAvatarUrl('12D3KooWAnn', null);
    expect(useSettingsStore.getState().avatarUrls).toEqual({ '12D3KooWBen': 'data:image/jpeg;base64,Qg==' });
  });
});

describe('network store', () => {
  it('a failed start keeps the text, stays stopped and leaves the relay status', async () => {
    answers.start_network = fail('Identity must be unlocked to start network');
    useNetworkStore.setState({ relayStatus: 'connecting' });
    await useNetworkStore.getState().startNetwork();
    expect(useNetworkStore.getState()).toMatchObject({
      isRunning: false,
      status: 'disconnected',
      relayStatus: 'connecting',
      isLoading: false,
      error: 'Identity must be unlocked to start network',
    });
  });

  it('after a reload everything shown is read from the program, the relay included', async () => {
    const relayAddress = '/ip4/1.2.3.4/tcp/1/p2p/RELAY/p2p-circuit/p2p/ME';
    answers.is_network_running = true;
    answers.get_connected_peers = [
      { peerId: 'RELAY', addresses: [], isConnected: true },
      { peerId: 'ANN', addresses: [], isConnected: true },
    ];
    answers.get_network_stats = { ...defaultStats, connectedPeers: 2, totalBytesIn: 5, uptimeSeconds: 90, natStatus: 'private', relayAddresses: [relayAddress] };
    answers.get_listening_addresses = ['/ip4/127.0.0.1/tcp/4001', relayAddress];
    answers.get_shareable_addresses = [relayAddress];
    await useNetworkStore.getState().checkStatus();
    const s = useNetworkStore.getState();
    expect(s).toMatchObject({ isRunning: true, status: 'connected', relayStatus: 'connected', shareableAddresses: [relayAddress] });
    expect(s.stats).toMatchObject({ connectedPeers: 2, uptimeSeconds: 90, natStatus: 'private' });
    expect(peopleConnected(s.connectedPeers, s.stats.relayAddresses).map((p) => p.peerId)).toEqual(['ANN']);

    // A stopped program empties what an earlier page life showed.
    answers.is_network_running = false;
    await useNetworkStore.getState().checkStatus();
    expect(useNetworkStore.getState()).toMatchObject({ isRunning: false, connectedPeers: [], relayStatus: 'disconnected', stats: defaultStats });
  });

  it.each([
    ['disconnected', ['/r'], 'connected'],
    ['disconnected', [], 'disconnected'],
    ['connected', [], 'disconnected'],
    ['connecting', ['/r'], 'connecting'],
    ['connecting', [], 'connecting'],
  ] as const)('relay %s with reservations %j reads %s', (current, addresses, want) => {
    expect(relayStatusFrom(current, [...addresses])).toBe(want);
  });

  it('while the program cannot be reached nothing of its network shows', () => {
    const running = {
      isRunning: true,
      status: 'connected' as const,
      relayStatus: 'connected' as const,
      connectedPeers: [{ peerId: 'ANN', addresses: [], isConnected: true } as never],
      stats: { ...defaultStats, connectedPeers: 4, relayAddresses: ['/r'] },
      pendingDeepLinkContact: 'ostrel://x',
    };
    const off = forgetNetworkWhileUnreachable();
    useNetworkStore.setState(running);
    for (const l of link.listeners) l('connected');
    expect(useNetworkStore.getState()).toMatchObject(running);
    for (const l of link.listeners) l('reconnecting');
    expect(useNetworkStore.getState()).toMatchObject({ ...stopped, pendingDeepLinkContact: 'ostrel://x' });
    off();
  });

  it('a stop resets everything but the pending link', async () => {
    useNetworkStore.setState({ isRunning: true, stats: { ...defaultStats, natStatus: 'public', connectedPeers: 3 }, pendingDeepLinkContact: 'ostrel://x' });
    await useNetworkStore.getState().stopNetwork();
    expect(useNetworkStore.getState()).toMatchObject({ isRunning: false, stats: defaultStats, pendingDeepLinkContact: 'ostrel://x' });
  });

  it('relay addresses are added once and put first in the listening list', () => {
    const s = useNetworkStore.getState();
    useNetworkStore.setState({ listeningAddresses: ['/ip4/127.0.0.1/tcp/1'] });
    s.addRelayAddress('/relay/a');
    s.addRelayAddress('/relay/a');
    expect(useNetworkStore.getState().stats.relayAddresses).toEqual(['/relay/a']);
    expect(useNetworkStore.getState().listeningAddresses).toEqual(['/relay/a', '/ip4/127.0.0.1/tcp/1']);
  });

  it('a failed dial passes the failure on; a failed refresh keeps the shown values', async () => {
    answers.connect_to_peer = fail('Invalid multiaddr');
    await expect(useNetworkStore.getState().connectToPeer('/bad')).rejects.toMatchObject({ message: 'Invalid multiaddr' });
    expect(useNetworkStore.getState()).toMatchObject({ isLoading: false, error: 'Invalid multiaddr' });
    useNetworkStore.setState({ connectedPeers: [{ peerId: 'p' } as never] });
    answers.get_connected_peers = fail('Network has not been started');
    await useNetworkStore.getState().refreshPeers();
    expect(useNetworkStore.getState().connectedPeers).toHaveLength(1);
  });

  it('a relay dial to a relay that already holds our reservation ends connected', async () => {
    answers.get_network_stats = { ...defaultStats, relayAddresses: ['/ip4/1.2.3.4/tcp/1/p2p/RELAY/p2p-circuit/p2p/ME'] };
    await useNetworkStore.getState().connectToRelay('/ip4/1.2.3.4/tcp/1/p2p/RELAY');
    expect(useNetworkStore.getState().relayStatus).toBe('connected');
    await useNetworkStore.getState().connectToRelay('/ip4/5.6.7.8/tcp/1/p2p/OTHER');
    expect(useNetworkStore.getState().relayStatus).toBe('connecting');
  });

  it('a refused relay address keeps a connected relay connected and leaves no banner error', async () => {
    useNetworkStore.setState({ relayStatus: 'connected', error: null });
    answers.add_relay_server = fail('Please check your input', 'VALIDATION_ERROR');
    await expect(useNetworkStore.getState().connectToRelay('/ip4/1.2.3.4/tcp/1/p2p/x/bad')).rejects.toMatchObject({ code: 'VALIDATION_ERROR' });
    expect(useNetworkStore.getState()).toMatchObject({ relayStatus: 'connected', error: null });
    useNetworkStore.setState({ relayStatus: 'disconnected' });
    await expect(useNetworkStore.getState().connectToRelay('/ip4/1.2.3.4/tcp/1/p2p/x/bad')).rejects.toBeTruthy();
    expect(useNetworkStore.getState()).toMatchObject({ relayStatus: 'disconnected', error: null });
  });

  it('setNatStatus keeps the other statistics', () => {
    useNetworkStore.setState({ stats: { ...defaultStats, connectedPeers: 2, uptimeSeconds: 9 } });
    useNetworkStore.getState().setNatStatus('public');
    expect(useNetworkStore.getState().stats).toMatchObject({ connectedPeers: 2, uptimeSeconds: 9, natStatus: 'public' });
  });
});

describe('event bridge', () => {
  it.each([
    ['public', 'public', ['success:Public IP detected - direct connections possible']],
    ['private', 'private', ['plain:Behind NAT - using relay for remote connections']],
    ['behind_nat', 'behind_nat', []],
    ['unknown', 'unknown', []],
  ])('nat_status_changed %s', (status, stored, shown) => {
    handleNetworkEvent({ type: 'nat_status_changed', status });
    expect(useNetworkStore.getState().stats.natStatus).toBe(stored);
    expect(toasts).toEqual(shown);
  });

  it('relay_connected dismisses other toasts, adds the address once and marks the relay connected', () => {
    useNetworkStore.getState().addRelayAddress('/relay/a');
    handleNetworkEvent({ type: 'relay_connected', relay_address: '/relay/a' });
    expect(toasts).toEqual(['dismiss', 'success:Connected to Ostrel relay']);
    expect(useNetworkStore.getState()).toMatchObject({ relayStatus: 'connected', stats: { relayAddresses: ['/relay/a'] } });
    expect(sent).toEqual(expect.arrayContaining(['get_listening_addresses', 'get_shareable_addresses']));
  });

  it('contact_added reloads the contacts and names the new contact', async () => {
    answers.get_active_contacts = [{ peerId: 'p', displayName: 'Dana' }];
    handleNetworkEvent({ type: 'contact_added', peer_id: 'p', display_name: 'Dana' });
    expect(toasts).toEqual(['success:Added Dana to contacts!']);
    await vi.waitFor(() => expect(useContactsStore.getState().contacts).toHaveLength(1));
  });

  it('a failed contacts load keeps the list and holds the backend text until a load works', async () => {
    answers.get_active_contacts = fail('A database error occurred');
    await useContactsStore.getState().refreshContacts();
    expect(useContactsStore.getState().error).toBe('A database error occurred');
    answers.get_active_contacts = [];
    await useContactsStore.getState().refreshContacts();
    expect(useContactsStore.getState()).toMatchObject({ error: null, loaded: true });
  });

  it('ignores unknown kinds, board events and payloads that are not objects', () => {
    for (const p of [{ type: 'board_list_received' }, { type: 'message_ack_received' }, { type: 'toString' }, 'x', null, { type: 5 }]) {
      handleNetworkEvent(p);
    }
    expect(sent).toEqual([]);
    expect(toasts).toEqual([]);
  });

  it('keeps the latest deep link and refuses oversized ones', () => {
    handleDeepLink('ostrel://first');
    handleDeepLink('ostrel://second');
    handleDeepLink('ostrel://' + 'x'.repeat(MAX_DEEP_LINK_LENGTH));
    handleDeepLink(42);
    expect(useNetworkStore.getState().pendingDeepLinkContact).toBe('ostrel://second');
  });
});

describe('identity store', () => {
  it('initialize maps the answers to the states; only the program says there is no identity', async () => {
    const info = { peerId: 'p', displayName: 'A' };
    const cases: [Record<string, unknown>, string][] = [
      [{ has_identity: false }, 'no_identity'],
      [{ has_identity: true, get_identity_info: null }, 'no_identity'],
      [{ has_identity: true, get_identity_info: info, is_identity_unlocked: false }, 'locked'],
      [{ has_identity: true, get_identity_info: info, is_identity_unlocked: true }, 'unlocked'],
      [{ has_identity: true, get_identity_info: fail('Could not reach the backend') }, 'unreachable'],
      [{ has_identity: fail('A database error occurred') }, 'unreachable'],
    ];
    for (const [a, status] of cases) {
      for (const k of Object.keys(answers)) delete answers[k];
      Object.assign(answers, a);
      await useIdentityStore.getState().initialize();
      expect(useIdentityStore.getState().state.status).toBe(status);
    }
    expect(useIdentityStore.getState().error).toBe('A database error occurred');
  });

  it('a failed unlock keeps the state and the backend text', async () => {
    useIdentityStore.setState({ state: { status: 'locked', identity: { peerId: 'p' } as never }, error: null });
    answers.unlock_identity = fail('Invalid passphrase', 'IDENTITY_INVALID_PASSPHRASE');
    await expect(useIdentityStore.getState().unlock('wrong')).rejects.toBeTruthy();
    expect(useIdentityStore.getState()).toMatchObject({ state: { status: 'locked' }, error: 'Invalid passphrase' });
  });

  it('a command refused as locked runs the identity check again', async () => {
    useIdentityStore.setState({ state: { status: 'unlocked', identity: { peerId: 'p' } as never } });
    Object.assign(answers, { start_network: fail('Identity is locked', 'IDENTITY_LOCKED'), has_identity: true, get_identity_info: { peerId: 'p' }, is_identity_unlocked: false });
    await expect(call('start_network')).rejects.toBeTruthy();
    await vi.waitFor(() => expect(useIdentityStore.getState().state.status).toBe('locked'));
  });
});

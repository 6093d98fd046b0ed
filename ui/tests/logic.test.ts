import { describe, expect, it } from 'vitest';

import { chooseGate, type GateInput } from '../src/app/gate';
import { formatBytes, formatUptime } from '../src/lib/format';
import { accountInitials, getAvatarGradient, getInitials, shortId } from '../src/lib/names';
import { peerPseudonym } from '../src/lib/pseudonym';
import { decideShortcut, keyLabel, listTarget, shortcutGroups } from '../src/lib/shortcuts';
import { accentVariants } from '../src/lib/theme';
import { createRequest, passphraseStrength, securityProblem } from '../src/features/onboarding/lib/passphrase';

describe('gate', () => {
  const base: GateInput = {
    accountsLoading: false,
    accountCount: 1,
    identity: 'locked',
    creating: false,
    accountSelected: false,
    chooserAsked: false,
    activeIsRunning: true,
    restarting: null,
  };
  it.each<[string, Partial<GateInput>, ReturnType<typeof chooseGate>]>([
    ['accounts loading', { accountsLoading: true, identity: 'unlocked' }, { screen: 'loading' }],
    ['identity loading', { identity: 'loading' }, { screen: 'loading' }],
    ['restarting wins over everything', { accountsLoading: true, restarting: 'Bob' }, { screen: 'restarting', what: 'Bob' }],
    ['first start', { accountCount: 0, identity: 'no_identity' }, { screen: 'create', canGoBack: false }],
    ['program not reached, no account listed', { accountCount: 0, identity: 'unreachable' }, { screen: 'unreachable' }],
    ['program not reached while creating', { accountCount: 2, identity: 'unreachable', creating: true }, { screen: 'unreachable' }],
    ['one account, none here', { identity: 'no_identity' }, { screen: 'create', canGoBack: true }],
    ['one account, none here, back asked', { identity: 'no_identity', chooserAsked: true }, { screen: 'chooser' }],
    ['one account, none here, create chosen', { identity: 'no_identity', creating: true }, { screen: 'create', canGoBack: true }],
    ['one account locked, chooser asked', { chooserAsked: true }, { screen: 'chooser' }],
    ['one account locked', {}, { screen: 'unlock', canSwitch: false }],
    ['one account unlocked', { identity: 'unlocked' }, { screen: 'main' }],
    ['no account, locked', { accountCount: 0 }, { screen: 'unlock', canSwitch: false }],
    ['two accounts, the running one active', { accountCount: 2 }, { screen: 'unlock', canSwitch: true }],
    ['two accounts, another one active', { accountCount: 2, activeIsRunning: false }, { screen: 'chooser' }],
    ['two accounts, another active, one chosen', { accountCount: 2, activeIsRunning: false, accountSelected: true }, { screen: 'unlock', canSwitch: true }],
    ['two accounts, switch asked', { accountCount: 2, chooserAsked: true }, { screen: 'chooser' }],
    ['two accounts, none here', { accountCount: 2, identity: 'no_identity', activeIsRunning: false }, { screen: 'create', canGoBack: true }],
    ['two accounts, none here, back asked', { accountCount: 2, identity: 'no_identity', chooserAsked: true }, { screen: 'chooser' }],
    ['two accounts, create chosen', { accountCount: 2, creating: true, chooserAsked: true }, { screen: 'create', canGoBack: true }],
    ['two accounts unlocked, switch asked', { accountCount: 2, identity: 'unlocked', chooserAsked: true }, { screen: 'main' }],
  ])('%s', (_, change, screen) => {
    expect(chooseGate({ ...base, ...change })).toEqual(screen);
  });
});

// Reference: the same hash computed with BigInt modulo 2^32.
function referencePseudonym(id: string, adjectives: string[], animals: string[]): string {
  let h = 0n;
  for (const c of id.split('').map((ch) => BigInt(ch.charCodeAt(0)))) h = BigInt.asIntN(32, h * 31n + c);
  const abs = (v: bigint) => (v < 0n ? -v : v);
  return `${adjectives[Number(abs(h) % 32n)]} ${animals[Number(abs(h >> 8n) % 32n)]}`;
}

describe('peerPseudonym', () => {
  it('matches known names', () => {
    expect(peerPseudonym('a')).toBe('Brave Falcon'); // h = 97
    expect(peerPseudonym('')).toBe('Swift Falcon');
  });
  it('gives the same readable name for the same id', () => {
    const ids = ['12D3KooWGzxzKZYveHXtpG6AsrUJBcWxHBFS2HsEoGTxrMLvKXtf', 'QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N', 'zzzzzzzzzzzz', 'Ω-peer'];
    for (const id of ids) {
      const name = peerPseudonym(id);
      expect(name).toMatch(/^[A-Z][a-z]+ [A-Z][a-z]+$/);
      expect(peerPseudonym(id)).toBe(name);
    }
  });
  it('agrees with a wide-integer reference, negative hashes included', async () => {
    const { ADJECTIVES, ANIMALS } = await import('../src/lib/pseudonym');
    for (const id of ['zzzzzzz', 'yyyyyyyyy', '12D3KooWGzxzKZYveHXtpG6AsrUJBcWxHBFS2HsEoGTxrMLvKXtf']) {
      expect(peerPseudonym(id)).toBe(referencePseudonym(id, [...ADJECTIVES], [...ANIMALS]));
    }
  });
});

describe('formatting', () => {
  it.each([
    [59, '59s'],
    [3599, '59m 59s'],
    [3600, '1h 0m'],
    [0, '0s'],
    [NaN, '0s'],
  ])('uptime %s', (n, text) => expect(formatUptime(n)).toBe(text));
  it.each([
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1048576, '1.0 MB'],
    [undefined, '0 B'],
  ])('bytes %s', (n, text) => expect(formatBytes(n)).toBe(text));
  it('initials and short ids', () => {
    expect(getInitials('sky river moon')).toBe('SR');
    expect(getInitials(' two  spaces')).toBe('TS');
    expect(shortId('12D3KooWabcdefghijklmnop', 8, 6)).toBe('12D3KooW...klmnop');
    expect(getAvatarGradient('x')).toBe(getAvatarGradient('x'));
  });
  it.each([
    ['sky river moon', 'SR'],
    ['  \t sky\n\nriver ', 'SR'],
    ['   ', '?'],
    ['', '?'],
    ['élan', 'É'],
    ['😀 smile', '😀S'],
  ])('account initials of %j', (name, initials) => expect(accountInitials(name)).toBe(initials));
});

describe('shortcuts', () => {
  const key = (k: string, mods: Partial<{ ctrl: boolean; alt: boolean; shift: boolean; typing: boolean }> = {}) => ({
    key: k,
    ctrl: false,
    alt: false,
    shift: false,
    typing: false,
    ...mods,
  });
  it.each<[string, ReturnType<typeof key>, string, unknown]>([
    ['Ctrl+4 opens the boards', key('4', { ctrl: true }), '/chat', { kind: 'navigate', to: '/boards' }],
    ['Ctrl+5 opens the network', key('5', { ctrl: true }), '/chat', { kind: 'navigate', to: '/network' }],
    ['Ctrl+6 opens the settings', key('6', { ctrl: true }), '/chat', { kind: 'navigate', to: '/settings' }],
    ['Alt+Right on /feed', key('ArrowRight', { alt: true }), '/feed', { kind: 'navigate', to: '/boards' }],
    ['j moves down a list', key('j'), '/chat', { kind: 'list', step: 1 }],
    ['ArrowUp moves up a list', key('ArrowUp'), '/chat', { kind: 'list', step: -1 }],
    ['k while typing types', key('k', { typing: true }), '/chat', { kind: 'none' }],
    ['Ctrl+2 opens the wall', key('2', { ctrl: true }), '/chat', { kind: 'navigate', to: '/wall' }],
    ['Ctrl+7 does nothing', key('7', { ctrl: true }), '/chat', { kind: 'none' }],
    ['Ctrl+Shift+1 does nothing', key('1', { ctrl: true, shift: true }), '/chat', { kind: 'none' }],
    ['Alt+Left on /feed', key('ArrowLeft', { alt: true }), '/feed', { kind: 'navigate', to: '/wall' }],
    ['Alt+Left on /chat stops', key('ArrowLeft', { alt: true }), '/chat', { kind: 'none' }],
    ['Alt+Right on /settings stops', key('ArrowRight', { alt: true }), '/settings', { kind: 'none' }],
    ['Alt+Right on /boards', key('ArrowRight', { alt: true }), '/boards', { kind: 'navigate', to: '/network' }],
    ['Alt+Left while typing', key('ArrowLeft', { alt: true, typing: true }), '/feed', { kind: 'none' }],
    ['Ctrl+K while typing', key('k', { ctrl: true, typing: true }), '/chat', { kind: 'event', name: 'ostrel:quick-search' }],
    ['Ctrl+/ with Shift', key('/', { ctrl: true, shift: true }), '/chat', { kind: 'event', name: 'ostrel:show-shortcuts' }],
    ['Escape', key('Escape'), '/chat', { kind: 'event', name: 'ostrel:escape' }],
  ])('%s', (_, k, path, action) => {
    expect(decideShortcut(k, path).action).toEqual(action);
  });
  it.each([
    [-1, 3, 1, 0],
    [-1, 3, -1, 2],
    [0, 3, -1, 0],
    [1, 3, 1, 2],
    [2, 3, 1, 2],
    [-1, 0, 1, -1],
  ] as const)('list focus from %i of %i by %i goes to %i', (from, count, step, want) => expect(listTarget(from, count, step)).toBe(want));
  it('groups and labels the dialog entries', () => {
    expect(shortcutGroups.map((g) => g.entries.length)).toEqual([8, 4, 3]);
    expect(shortcutGroups[0].entries.map(keyLabel)).toContain('Alt + ←');
    expect(keyLabel({ key: '↑/k', description: '' })).toBe('↑/k');
  });
});

describe('accent variants', () => {
  it.each([
    ['220 91% 54%', { light: '220 91% 64%', dark: '220 91% 44%' }],
    ['152 69% 40%', { light: '152 69% 50%', dark: '152 69% 30%' }],
    ['0 0% 95%', { light: '0 0% 100%', dark: '0 0% 85%' }],
    ['bad', null],
  ])('%s', (primary, variants) => expect(accentVariants(primary)).toEqual(variants));
});

describe('identity creation checks', () => {
  it.each([
    ['', 0, ''],
    ['1234567', 1, 'Too short'],
    ['12345678', 2, 'Fair'],
    ['123456789012', 3, 'Good'],
    ['1234567890123456', 4, 'Strong'],
  ])('strength of %j', (p, level, label) => {
    expect(passphraseStrength(p)).toMatchObject({ level, label });
  });
  const form = { displayName: '  Ann  ', bio: ' ', passphrase: ' spaced  ', confirmation: ' spaced  ', hint: '' };
  it('refuses short and mismatched passphrases', () => {
    expect(securityProblem({ ...form, passphrase: '1234567', confirmation: '1234567' })).toBe('Passphrase must be at least 8 characters');
    expect(securityProblem({ ...form, confirmation: 'other' })).toBe('Passphrases do not match');
    expect(securityProblem(form)).toBeNull();
  });
  it('sends the trimmed name, the passphrase as typed and no empty bio or hint', () => {
    expect(createRequest(form)).toEqual({ displayName: 'Ann', passphrase: ' spaced  ' });
    expect(createRequest({ ...form, bio: ' b ', hint: ' h ' })).toEqual({ displayName: 'Ann', passphrase: ' spaced  ', bio: 'b', passphraseHint: 'h' });
  });
});

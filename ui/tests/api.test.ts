import { beforeEach, describe, expect, it, vi } from 'vitest';

const sent: Array<{ cmd: string; args: unknown }> = [];
vi.mock('../src/api/bridge', () => ({
  invoke: vi.fn(async (cmd: string, args: unknown) => {
    sent.push({ cmd, args });
    return null;
  }),
  listen: vi.fn(),
}));

import { accountsApi, contactsApi, feedApi, errorDetail, getErrorMessage, mediaApi, postsApi } from '../src/api';
import { tokenFromHash } from '../src/api/token';

beforeEach(() => {
  sent.length = 0;
});

describe('errorDetail of key failures', () => {
  it.each([
    ['cryptography cause', { code: 'CRYPTO_ERROR', message: 'A cryptographic operation failed', details: 'Cryptography error: Key mismatch' }, 'Key mismatch'],
    ['a wrong passphrase keeps the message', { code: 'IDENTITY_INVALID_PASSPHRASE', message: 'Invalid passphrase', details: 'Identity error: x' }, 'Invalid passphrase'],
  ])('%s', (_name, value, expected) => {
    expect(errorDetail(value)).toBe(expected);
  });
});

describe('getErrorMessage', () => {
  it.each([
    ['backend error object', { code: 'IDENTITY_INVALID_PASSPHRASE', message: 'Invalid passphrase' }, 'Invalid passphrase'],
    ['plain text', 'Network not initialized', 'Network not initialized'],
    ['thrown error', new Error('boom'), 'boom'],
    ['thrown error with empty message', new Error(''), ''],
    ['error member', { error: 'x' }, 'x'],
    ['numeric message', { message: 5 }, '{"message":5}'],
    ['empty object', {}, 'An unknown error occurred'],
    ['null', null, 'An unknown error occurred'],
    ['undefined', undefined, 'An unknown error occurred'],
    ['number', 42, 'An unknown error occurred'],
  ])('%s', (_name, value, expected) => {
    expect(getErrorMessage(value)).toBe(expected);
  });

  it('an object that cannot be written as JSON', () => {
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    expect(getErrorMessage(cyclic)).toBe('An unknown error occurred');
  });
});

describe('wrappers', () => {
  it('removeAccount sends deleteData false by default', async () => {
    await accountsApi.removeAccount('a1');
    expect(sent).toStrictEqual([{ cmd: 'remove_account', args: { accountId: 'a1', deleteData: false } }]);
  });

  it('getFeed with only a limit leaves beforeTimestamp out', async () => {
    await feedApi.getFeed(20);
    expect(sent).toStrictEqual([{ cmd: 'get_feed', args: { limit: 20 } }]);
  });

  it('addContact sends the keys as byte arrays and absent profile fields as null', async () => {
    const key = btoa(String.fromCharCode(...Array.from({ length: 32 }, (_, i) => i)));
    await contactsApi.addContact({ peerId: 'p', publicKey: key, x25519Public: key, displayName: 'Ann' });
    const args = sent[0].args as Record<string, unknown>;
    expect(sent[0].cmd).toBe('add_contact');
    expect(args.publicKey).toStrictEqual(Array.from({ length: 32 }, (_, i) => i));
    expect((args.x25519Public as number[]).length).toBe(32);
    expect(args.avatarHash).toBeNull();
    expect(args.bio).toBeNull();
  });

  it('addPostMedia sends its ten values under params', async () => {
    await postsApi.addPostMedia('p', 'h', 'image', 'image/png', 'a.png', 10, 1, 2, null, 0);
    expect(sent[0]).toStrictEqual({
      cmd: 'add_post_media',
      args: {
        params: {
          postId: 'p', mediaHash: 'h', mediaType: 'image', mimeType: 'image/png', fileName: 'a.png',
          fileSize: 10, width: 1, height: 2, durationSeconds: null, sortOrder: 0,
        },
      },
    });
  });

  it('storeMediaBytes sends a plain array of byte values', async () => {
    await mediaApi.storeMediaBytes(new Uint8Array([1, 2, 255]), 'image/png');
    expect(sent[0]).toStrictEqual({ cmd: 'store_media_bytes', args: { data: [1, 2, 255], mimeType: 'image/png' } });
  });
});

describe('tokenFromHash', () => {
  it.each([
    ['#token=abc123', 'abc123'],
    ['#token=ABCdef&x=1', 'ABCdef'],
    ['#/chat', null],
    ['', null],
    ['#token=', null],
    ['#token=zz', null],
  ])('%s', (hash, expected) => {
    expect(tokenFromHash(hash)).toBe(expected);
  });
});

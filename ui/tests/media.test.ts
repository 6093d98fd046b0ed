import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The program's answers to get_media_url, by hash.
const stored = vi.hoisted(() => ({ urls: new Map<string, string>(), refusals: new Map<string, string>(), asked: [] as string[] }));
vi.mock('../src/api/bridge', () => ({
  invoke: vi.fn(async (cmd: string, args: { hash: string }) => {
    stored.asked.push(`${cmd} ${args.hash}`);
    const refusal = stored.refusals.get(args.hash);
    if (refusal !== undefined) throw refusal;
    return stored.urls.get(args.hash) ?? null;
  }),
  listen: vi.fn(async () => () => undefined),
  onConnectionState: () => () => undefined,
}));

import { checkOnce, withTimeLimit } from '../src/components/MediaElement';
import { fetchHasFailed } from '../src/lib/mediaFailures';
import { blobType, mediaArrived, mediaUrl } from '../src/lib/mediaUrls';

describe('media checks have a time limit', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('a check that never answers counts as unanswered at the limit and is stopped', async () => {
    const stop = vi.fn();
    const answer = withTimeLimit(new Promise<boolean>(() => undefined), 1000, stop);
    await vi.advanceTimersByTimeAsync(999);
    expect(stop).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    await expect(answer).resolves.toBeNull();
    expect(stop).toHaveBeenCalledOnce();
  });

  it.each([
    ['opens', () => Promise.resolve(true), true],
    ['does not open', () => Promise.resolve(false), false],
    ['fails', () => Promise.reject(new Error('decode')), false],
  ])('a check that %s answers before the limit', async (_, check, want) => {
    const stop = vi.fn();
    await expect(withTimeLimit(check(), 1000, stop)).resolves.toBe(want);
    await vi.advanceTimersByTimeAsync(2000);
    expect(stop).not.toHaveBeenCalled();
  });

  it('an unanswered check is asked again; an answer is kept', async () => {
    const run = vi.fn(() => withTimeLimit(new Promise<boolean>(() => undefined), 1000));
    const first = checkOnce('video blob:a', run);
    expect(checkOnce('video blob:a', run)).toBe(first);
    await vi.advanceTimersByTimeAsync(1000);
    await expect(first).resolves.toBeNull();
    void checkOnce('video blob:a', run);
    expect(run).toHaveBeenCalledTimes(2);

    const answered = vi.fn(async () => true);
    await checkOnce('image blob:b', answered);
    await checkOnce('image blob:b', answered);
    expect(answered).toHaveBeenCalledOnce();
  });
});

describe('object addresses carry the row type', () => {
  const made: Blob[] = [];
  beforeEach(() => {
    made.length = 0;
    stored.asked.length = 0;
    vi.spyOn(URL, 'createObjectURL').mockImplementation((b) => {
      made.push(b as Blob);
      return `blob:test/${made.length}`;
    });
    vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => undefined);
  });

  it.each([
    ['image/png', 'audio/wav', 'image/png'],
    ['application/octet-stream', 'audio/wav', 'audio/wav'],
    ['application/octet-stream', '', 'application/octet-stream'],
    ['application/octet-stream', undefined, 'application/octet-stream'],
    ['', 'video/webm', 'video/webm'],
  ])('program %j, row %j: %j', (program, row, want) => expect(blobType(program, row)).toBe(want));

  it('bytes the program names no type for take the row type, and are made again once a row names one', async () => {
    const hash = 'a'.repeat(64);
    stored.urls.set(hash, 'data:application/octet-stream;base64,UklGRg==');
    expect(await mediaUrl(hash)).toBe('blob:test/1');
    expect(made[0].type).toBe('application/octet-stream');
    expect(await mediaUrl(hash, 'audio/wav')).toBe('blob:test/2');
    expect(made[1].type).toBe('audio/wav');
    // Typed now: kept.
    expect(await mediaUrl(hash, 'audio/wav')).toBe('blob:test/2');
    expect(await mediaUrl(hash)).toBe('blob:test/2');
    expect(stored.asked).toHaveLength(2);
  });
});

describe('a file the program could not fetch for good', () => {
  it.each([
    ['Media not found: Media could not be fetched: Media hash mismatch', true],
    ['Media not found: Not found: Media file not found for hash: ' + 'c'.repeat(64), false],
    ['Failed to read media file: Permission denied', false],
  ])('answer %j marks it failed: %j', async (refusal, failed) => {
    const hash = (failed ? 'd' : 'e').repeat(64);
    stored.refusals.set(hash, refusal);
    expect(await mediaUrl(hash)).toBeNull();
    expect(fetchHasFailed(hash)).toBe(failed);
    stored.refusals.delete(hash);
    mediaArrived(hash);
    expect(fetchHasFailed(hash)).toBe(false);
  });
});

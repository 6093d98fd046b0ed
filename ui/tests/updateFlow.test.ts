import { describe, expect, it, vi } from 'vitest';

import {
  checkAndInstallUpdate,
  checkForUpdates,
  failureText,
  progressCounter,
  type DownloadEvent,
  type Update,
  type UpdaterFacility,
} from '../src/lib/updateFlow';

const update: Update = { currentVersion: '1.3.0', version: '1.4.0', date: '2026-12-01', body: 'Faster sync' };

// A facility that records the dialogs and answers questions in order.
function facility(offer: Update | null, answers: boolean[], events: DownloadEvent[] = []) {
  const dialogs: string[] = [];
  const f: UpdaterFacility = {
    check: vi.fn(async () => offer),
    downloadAndInstall: vi.fn(async (onEvent) => {
      events.forEach(onEvent);
      return { installed: false, path: '/home/u/Downloads/ostrel-1.4.0.tar.gz', version: '1.4.0' };
    }),
    message: async (text, title) => void dialogs.push(`${title}|${text}`),
    ask: async (text, title, yes, no) => {
      dialogs.push(`${title}|${yes}/${no}|${text}`);
      return answers.shift() ?? false;
    },
  };
  return { f, dialogs };
}

describe('update check', () => {
  it('returns the offered update or none', async () => {
    expect(await checkForUpdates(facility(update, []).f)).toEqual({ available: true, ...update });
    expect(await checkForUpdates(facility(null, []).f)).toEqual({ available: false, currentVersion: 'unknown' });
  });

  it('passes a failure on after writing it to the console', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const f = { ...facility(null, []).f, check: () => Promise.reject('Failed to check for updates: timed out') };
    await expect(checkForUpdates(f)).rejects.toBe('Failed to check for updates: timed out');
    expect(error).toHaveBeenCalledWith('Failed to check for updates:', 'Failed to check for updates: timed out');
    error.mockRestore();
  });
});

describe('update flow', () => {
  it('asks, downloads, and says where the verified file is, without a restart question', async () => {
    const { f, dialogs } = facility(update, [true]);
    const done = await checkAndInstallUpdate(f);
    expect(done?.path).toBe('/home/u/Downloads/ostrel-1.4.0.tar.gz');
    expect(dialogs).toEqual([
      'Update Available|Update/Later|A new version of Ostrel is available!\n\nCurrent: 1.3.0\nNew: 1.4.0\n\nFaster sync\n\nWould you like to update now?',
      'Update Downloaded|Ostrel v1.4.0 was downloaded and its signature verified.\n\nSaved to: /home/u/Downloads/ostrel-1.4.0.tar.gz\n\nInstall it from there, then start Ostrel again.',
    ]);
  });

  it.each<[string, Update | null, boolean[], string[]]>([
    ['no update: one message', null, [], ['Ostrel Update|No update available']],
    ['later: nothing downloaded', update, [false], ['Update Available']],
  ])('%s', async (_, offer, answers, titles) => {
    const { f, dialogs } = facility(offer, answers);
    expect(await checkAndInstallUpdate(f)).toBeNull();
    expect(dialogs.map((d) => d.split('|').slice(0, offer ? 1 : 2).join('|'))).toEqual(titles);
    expect(f.downloadAndInstall).not.toHaveBeenCalled();
  });

  it('a release without notes says so', async () => {
    const { f, dialogs } = facility({ ...update, body: '' }, [false]);
    await checkAndInstallUpdate(f);
    expect(dialogs[0]).toContain('\n\nNo release notes available.\n\n');
  });

  it('a failed download ends the flow with its failure and no further dialog', async () => {
    const { f, dialogs } = facility(update, [true]);
    f.downloadAndInstall = () => Promise.reject('Failed to install update: signature check failed');
    await expect(checkAndInstallUpdate(f)).rejects.toBe('Failed to install update: signature check failed');
    expect(dialogs).toHaveLength(1);
  });
});

describe('download progress', () => {
  it.each<[string, DownloadEvent[], string[], number]>([
    [
      'known size',
      [{ event: 'Started', data: { contentLength: 300 } }, { event: 'Progress', data: { chunkLength: 100 } }, { event: 'Progress', data: { chunkLength: 200 } }, { event: 'Finished' }],
      ['[Updater] Download started, size: 300 bytes', '[Updater] Download progress: 33%', '[Updater] Download progress: 100%', '[Updater] Download finished'],
      100,
    ],
    [
      'unknown size',
      [{ event: 'Started', data: {} }, { event: 'Progress', data: { chunkLength: 512 } }, { event: 'Finished' }],
      ['[Updater] Download started, size: 0 bytes', '[Updater] Download progress: 0%', '[Updater] Download finished'],
      0,
    ],
  ])('%s', (_, events, lines, percent) => {
    const logged: string[] = [];
    const count = progressCounter((l) => logged.push(l));
    const last = events.map(count).at(-1);
    expect(logged).toEqual(lines);
    expect(last?.percent).toBe(percent);
  });
});

describe('failure texts', () => {
  it.each([
    ['Failed to check for updates: timed out', 'Failed to check for updates: timed out'],
    ['connection refused', 'Failed to check for updates: connection refused'],
    ['', 'Failed to check for updates'],
  ])('%j', (cause, text) => expect(failureText('Failed to check for updates', cause)).toBe(text));
});

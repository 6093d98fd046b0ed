// The updater facility through the real program, headless, against a
// loopback HTTP server: a release signed in the test is offered, downloaded
// with progress events and left verified in Downloads; a tampered package,
// a bad signature, an oversized or malformed manifest and an unreachable
// endpoint fail with their cause and leave no file.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { generateKeyPairSync } from 'node:crypto';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Instance } from './lib/instance.mjs';
import { makeSigningKey, minisign as signWith, startReleaseServer } from './lib/release.mjs';

const key = makeSigningKey();
const minisign = (data, privateKey) => signWith(data, key, privateKey);
let releases;
let packageBytes;
const release = (extra) => releases.release(extra);

let app;
before(async () => {
  releases = await startReleaseServer(key);
  packageBytes = releases.packageBytes;
  app = new Instance({
    name: 'updater',
    env: { OSTREL_UPDATE_ENDPOINT: `${releases.base}/latest.json`, OSTREL_UPDATE_PUBKEY: key.pubkeyText },
  });
  await app.start();
});
after(async () => {
  await app.stop();
  await releases.close();
});

const downloads = () => {
  const dir = join(app.env.HOME, 'Downloads');
  return existsSync(dir) ? readdirSync(dir) : [];
};
const failure = async (name) => {
  const r = await app.command(name);
  assert.equal(r.status, 400);
  return r.value;
};

test('a newer signed release is offered, downloaded with progress and left verified in Downloads', async () => {
  releases.manifest = release();
  assert.deepEqual(await app.call('plugin:updater|check'), {
    currentVersion: '1.3.0', version: '1.4.0', date: '2026-12-01T00:00:00Z', body: 'Faster sync',
  });
  const from = app.events.length;
  const result = await app.call('plugin:updater|download_and_install');
  assert.equal(result.installed, false);
  assert.equal(result.version, '1.4.0');
  assert.deepEqual(readFileSync(result.path), packageBytes);
  assert.deepEqual(downloads(), ['ostrel-1.4.0.tar.gz']);

  // Events travel on the event socket, apart from the answer.
  await app.waitForEvent((p) => p.event === 'Finished', 'the Finished event', { channel: 'ostrel:updater', from });
  const progress = app.events.slice(from).filter((e) => e.event === 'ostrel:updater').map((e) => e.payload);
  assert.deepEqual(progress[0], { event: 'Started', data: { contentLength: packageBytes.length } });
  assert.deepEqual(progress.at(-1), { event: 'Finished' });
  const sum = progress.filter((p) => p.event === 'Progress').reduce((n, p) => n + p.data.chunkLength, 0);
  assert.equal(sum, packageBytes.length);
});

test('no newer release, or the same version, offers nothing', async () => {
  releases.manifest = release({ version: '1.3.0' });
  assert.equal(await app.call('plugin:updater|check'), null);
  releases.manifest = release({ version: 'v1.2.9' });
  assert.equal(await app.call('plugin:updater|check'), null);
});

test('a tampered package or a signature of another key fails and leaves no file', async () => {
  const before = downloads();
  releases.manifest = release();
  releases.package = Buffer.from(packageBytes);
  releases.package[5] ^= 1;
  await app.call('plugin:updater|check');
  assert.match(await failure('plugin:updater|download_and_install'),
    /^Failed to install update: signature verification failed: the signature does not match the file$/);
  assert.deepEqual(downloads(), before);

  releases.package = packageBytes;
  const other = generateKeyPairSync('ed25519').privateKey;
  releases.manifest = release({ platforms: { 'linux-x86_64': { url: `${releases.base}/pkg/ostrel-1.4.0.tar.gz`, signature: minisign(packageBytes, other) } } });
  await app.call('plugin:updater|check');
  assert.match(await failure('plugin:updater|download_and_install'), /^Failed to install update: signature verification failed/);
  assert.deepEqual(downloads(), before);
});

test('bad manifests and an unreachable endpoint fail the check with the cause', async () => {
  const cases = [
    ['x'.repeat(70 * 1024), /larger than 65536 bytes/],
    ['{"version":', /not a JSON object/],
    [JSON.stringify({ version: '2.0.0', platforms: {} }), /nothing for linux-x86_64/],
  ];
  for (const [text, cause] of cases) {
    releases.manifest = text;
    const message = await failure('plugin:updater|check');
    assert.ok(message.startsWith('Failed to check for updates: '), message);
    assert.match(message, cause);
  }
  await releases.close();
  assert.match(await failure('plugin:updater|check'), /^Failed to check for updates: Could(n't| not) connect/);
  releases.server.listen(new URL(releases.base).port, '127.0.0.1');
});

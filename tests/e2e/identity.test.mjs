// Creates an identity over the headless bridge of the real program, reads it
// back, locks and unlocks it, and finds it again after a restart.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const bin = process.env.OSTREL_BIN;
const root = mkdtempSync(join(tmpdir(), 'ostrel-e2e-identity-'));
const appDir = join(root, 'xdg', 'io.ostrel.desktop');
const dataDir = join(appDir, 'profile-e2e');
const env = {
  ...process.env,
  HOME: join(root, 'home'),
  XDG_DATA_HOME: join(root, 'xdg'),
  XDG_CONFIG_HOME: join(root, 'config'),
  OSTREL_PROFILE: 'e2e',
  DISPLAY: '',
  WAYLAND_DISPLAY: '',
};
delete env.OSTREL_DATA_DIR;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let proc;
let bridge;

async function start() {
  rmSync(join(dataDir, 'bridge.json'), { force: true });
  proc = spawn(bin, ['--headless'], { env, stdio: ['ignore', 'ignore', 'inherit'] });
  const end = Date.now() + 20000;
  const file = join(dataDir, 'bridge.json');
  while (!existsSync(file)) {
    if (Date.now() > end) throw new Error('timed out waiting for bridge.json');
    await sleep(50);
  }
  await sleep(50);
  bridge = JSON.parse(readFileSync(file, 'utf8'));
}

async function stop() {
  if (proc && proc.exitCode === null) {
    const exited = new Promise((r) => proc.once('exit', r));
    proc.kill('SIGTERM');
    await exited;
  }
}

async function command(name, args = {}) {
  const res = await fetch(`${bridge.address}/ipc/${encodeURIComponent(name)}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${bridge.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  const text = await res.text();
  return { status: res.status, value: text ? JSON.parse(text) : null };
}

after(async () => {
  await stop();
  rmSync(root, { recursive: true, force: true });
});

test('an identity created over the bridge reads back, locks, unlocks and survives a restart', async () => {
  await start();
  assert.deepEqual(await command('has_identity'), { status: 200, value: false });
  assert.deepEqual(await command('list_accounts'), { status: 200, value: [] });

  const created = await command('create_identity', {
    request: { displayName: 'E2E', passphrase: 'secret words', passphraseHint: 'words' },
  });
  assert.equal(created.status, 200);
  const info = created.value;
  assert.deepEqual(Object.keys(info),
    ['peerId', 'publicKey', 'x25519Public', 'displayName', 'avatarHash', 'bio', 'passphraseHint', 'createdAt', 'updatedAt']);
  assert.match(info.peerId, /^12D3KooW[1-9A-HJ-NP-Za-km-z]{44}$/);
  assert.equal(info.displayName, 'E2E');
  assert.equal(info.bio, null);
  assert.equal(info.passphraseHint, 'words');
  assert.deepEqual(await command('get_identity_info'), { status: 200, value: info });
  assert.deepEqual(await command('is_identity_unlocked'), { status: 200, value: true });

  const accounts = (await command('list_accounts')).value;
  assert.equal(accounts.length, 1);
  assert.equal(accounts[0].id, info.peerId);
  assert.equal(accounts[0].dataPath, 'profile-e2e');
  assert.ok(existsSync(join(appDir, 'accounts.json')));

  assert.deepEqual(await command('lock_identity'), { status: 200, value: null });
  const wrong = await command('unlock_identity', { passphrase: 'wrong' });
  assert.equal(wrong.status, 400);
  assert.equal(wrong.value.code, 'IDENTITY_INVALID_PASSPHRASE');
  assert.deepEqual(await command('is_identity_unlocked'), { status: 200, value: false });

  await stop();
  await start();
  assert.deepEqual(await command('is_identity_unlocked'), { status: 200, value: false });
  assert.deepEqual(await command('get_peer_id'), { status: 200, value: info.peerId });
  assert.deepEqual(await command('unlock_identity', { passphrase: 'secret words' }), { status: 200, value: info });
  assert.deepEqual(await command('is_identity_unlocked'), { status: 200, value: true });
});

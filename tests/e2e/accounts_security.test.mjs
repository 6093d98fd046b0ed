// Accounts and the identity's keys through the real program, headless:
// switching between two profiles (the program restarts on the chosen one),
// removing an account with its data, changing the passphrase, a backup
// restored in a fresh instance, and deleting the identity.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { Instance, stopAll } from './lib/instance.mjs';

const a = new Instance({ name: 'accounts' });
const fresh = new Instance({ name: 'restore' });
after(() => stopAll([a, fresh]));

const create = (app, displayName, passphrase) =>
  app.call('create_identity', { request: { displayName, passphrase } });

test('switching accounts restarts the program on the chosen profile', async () => {
  await a.start();
  const alice = await create(a, 'Alice', 'alice passphrase');
  const aliceDir = a.dataDir;

  const opened = await a.call('open_new_profile');
  assert.equal(opened.restarting, true);
  await a.followRestart(opened.profile);
  assert.equal(await a.call('has_identity'), false);
  const bob = await create(a, 'Bob', 'bob passphrase');
  const bobDir = a.dataDir;
  assert.notEqual(bobDir, aliceDir);
  assert.deepEqual((await a.call('list_accounts')).map((x) => x.id).sort(), [alice.peerId, bob.peerId].sort());

  // The running account opens in place.
  assert.equal((await a.call('open_account', { accountId: bob.peerId })).restarting, false);
  const unknown = await a.command('open_account', { accountId: '12D3KooWnobody' });
  assert.equal(unknown.status, 400);
  assert.equal(unknown.value.code, 'VALIDATION_ERROR');

  const back = await a.call('open_account', { accountId: alice.peerId });
  assert.equal(back.restarting, true);
  assert.equal(back.account.id, alice.peerId);
  await a.followRestart('e2e');
  assert.equal(await a.call('get_peer_id'), alice.peerId);
  assert.equal((await a.call('unlock_identity', { passphrase: 'alice passphrase' })).peerId, alice.peerId);
  assert.equal((await a.call('get_active_account')).id, alice.peerId);

  // Removing Bob with his data deletes only his profile folder.
  await a.call('remove_account', { accountId: bob.peerId, deleteData: true });
  assert.equal(existsSync(bobDir), false);
  assert.ok(existsSync(join(aliceDir, 'ostrel.db')));
  assert.deepEqual((await a.call('list_accounts')).map((x) => x.id), [alice.peerId]);
});

test('a changed passphrase unlocks after a restart and the old one fails', async () => {
  const wrong = await a.command('change_passphrase', { currentPassphrase: 'nope', newPassphrase: 'new words 1' });
  assert.equal(wrong.status, 400);
  assert.equal(wrong.value.code, 'IDENTITY_INVALID_PASSPHRASE');
  await a.call('change_passphrase', { currentPassphrase: 'alice passphrase', newPassphrase: 'new words 1' });

  await a.end();
  await a.start();
  const old = await a.command('unlock_identity', { passphrase: 'alice passphrase' });
  assert.equal(old.value.code, 'IDENTITY_INVALID_PASSPHRASE');
  await a.call('unlock_identity', { passphrase: 'new words 1' });
});

test('an exported backup restores in a fresh instance with the same peer id', async () => {
  const backup = await a.call('export_identity_backup');
  assert.equal(backup.type, 'ostrel-identity-backup');
  const peerId = await a.call('get_peer_id');

  await fresh.start();
  const bad = await fresh.command('restore_identity_backup', { backup: { ...backup, peerId: '12D3KooWother' }, passphrase: 'new words 1' });
  assert.equal(bad.status, 400);
  assert.equal(bad.value.code, 'CRYPTO_ERROR');
  const wrong = await fresh.command('restore_identity_backup', { backup, passphrase: 'alice passphrase' });
  assert.equal(wrong.value.code, 'IDENTITY_INVALID_PASSPHRASE');
  assert.equal(await fresh.call('has_identity'), false);

  const restored = await fresh.call('restore_identity_backup', { backup, passphrase: 'new words 1' });
  assert.equal(restored.restarting, false);
  assert.equal(restored.identity.peerId, peerId);
  assert.equal(await fresh.call('is_identity_unlocked'), true);
  assert.equal((await fresh.call('list_accounts'))[0].id, peerId);
});

test('deleting the identity needs its passphrase and leaves an empty profile', async () => {
  const media = join(fresh.dataDir, 'media', 'ab');
  mkdirSync(media, { recursive: true });
  writeFileSync(join(media, 'photo'), 'x');

  const wrong = await fresh.command('delete_identity', { passphrase: 'wrong' });
  assert.equal(wrong.value.code, 'IDENTITY_INVALID_PASSPHRASE');
  assert.equal(await fresh.call('has_identity'), true);

  assert.equal(await fresh.call('delete_identity', { passphrase: 'new words 1' }), null);
  assert.equal(await fresh.call('has_identity'), false);
  assert.equal(await fresh.call('is_identity_unlocked'), false);
  assert.deepEqual(await fresh.call('list_accounts'), []);
  assert.deepEqual(readdirSync(join(fresh.dataDir, 'media')), []);
  assert.ok(existsSync(dirname(fresh.dataDir)));
});

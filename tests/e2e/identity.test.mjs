// Creates an identity over the headless bridge of the real program, reads it
// back, locks and unlocks it, and finds it again after a restart.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { Instance } from './lib/instance.mjs';

const app = new Instance({ name: 'identity' });
const appDir = dirname(app.dataDir);
const command = (name, args) => app.command(name, args);

after(() => app.stop());

test('an identity created over the bridge reads back, locks, unlocks and survives a restart', async () => {
  await app.start();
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

  await app.end();
  await app.start();
  assert.deepEqual(await command('is_identity_unlocked'), { status: 200, value: false });
  assert.deepEqual(await command('get_peer_id'), { status: 200, value: info.peerId });
  assert.deepEqual(await command('unlock_identity', { passphrase: 'secret words' }), { status: 200, value: info });
  assert.deepEqual(await command('is_identity_unlocked'), { status: 200, value: true });
});

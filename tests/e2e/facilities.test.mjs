// The shell's dialog and process facilities through the real program,
// headless: questions answered from OSTREL_DIALOG_ANSWERS in order (each
// logged), and a restart that comes back with a new bridge on the same data.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Instance, until } from './lib/instance.mjs';

const app = new Instance({ name: 'facilities', env: { OSTREL_DIALOG_ANSWERS: 'update, nope' } });
after(() => app.stop());

const logText = () => {
  const dir = join(app.env.XDG_DATA_HOME, 'io.ostrel.desktop', 'logs');
  return readdirSync(dir).map((f) => readFileSync(join(dir, f), 'utf8')).join('');
};

test('headless dialogs take their answers in order and log each one', async () => {
  await app.start();
  const ask = (message) =>
    app.call('plugin:dialog|ask', { message, title: 'Update Available', kind: 'info', yesLabel: 'Update', noLabel: 'Later' });
  assert.equal(await ask('first'), true);
  assert.equal(await ask('second'), false);
  assert.equal(await ask('third, answers used up'), false);
  assert.equal(await app.call('plugin:dialog|message', { message: 'No update available', title: 'Ostrel Update' }), null);
  const missing = await app.command('plugin:dialog|ask', { title: 'x' });
  assert.equal(missing.status, 400);

  // The program writes its log file from a queue of its own: wait for the last line.
  const log = await until('the dialog lines in the log', () => {
    const text = logText();
    return text.includes('No update available') && text;
  });
  const order = ['first', 'second', 'third, answers used up', 'No update available'].map((m) => log.indexOf(m));
  assert.ok(order.every((i, k) => i >= 0 && (k === 0 || i > order[k - 1])), `dialog lines in order: ${order}`);
  assert.match(log, /Dialog \\"Update Available\\" \(question\): \\"first\\" answered yes/);
});

test('a restart comes back on the same data with a new bridge', async () => {
  const info = await app.call('create_identity', { request: { displayName: 'R', passphrase: 'restart words' } });
  assert.equal(await app.call('plugin:process|restart'), null);
  const pid = app.proc.pid;
  await app.followRestart();
  assert.equal(app.proc.pid, pid);
  assert.equal(await app.call('get_peer_id'), info.peerId);
  assert.equal(await app.call('is_identity_unlocked'), false);
});

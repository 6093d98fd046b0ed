// The Security section in the real page: the passphrase change and its
// checks, a backup exported by the page and restored by the page of a fresh
// instance (bad files refused with nothing written), a restore beside an
// existing identity that restarts on a new profile, and deleting the
// identity, which ends on onboarding with the data gone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';

import { Instance, sleep, stopAll, until } from './lib/instance.mjs';
import { launchBrowser, openPage, screenshotBothSchemes, seriousViolations, settleAnimations } from './lib/browser.mjs';

const PASS = 'correct horse battery';
const NEW_PASS = 'staple battery horse';
let browser;
const instances = [];

async function instance(name) {
  const app = new Instance({ name, env: { OSTREL_PUBLIC_RELAYS: '' } });
  instances.push(app);
  await app.start();
  return app;
}

let a;
let aInfo;
let exported;

before(async () => {
  browser = await launchBrowser();
  a = await instance('security-a');
  aInfo = await a.call('create_identity', { request: { displayName: 'Security  Person', passphrase: PASS } });
});

after(async () => {
  await browser?.close();
  await stopAll(instances);
});

async function openSecurity(app) {
  const page = await openPage(browser, app);
  await page.getByRole('navigation', { name: 'Main' }).waitFor();
  await page.goto(`${new URL(page.url()).origin}/#/settings`);
  await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: /^Security/ }).click();
  await page.getByRole('heading', { name: 'Security', exact: true }).waitFor();
  return page;
}

test('the passphrase change checks its fields, keeps the old one on a wrong current one, and unlocks with the new one', async () => {
  const page = await openSecurity(a);
  await screenshotBothSchemes(page, 'security-section');
  assert.deepEqual(await seriousViolations(page), []);

  const fields = ['Current passphrase', 'New passphrase', 'Confirm new passphrase'];
  const fill = async (values) => {
    for (const [i, v] of values.entries()) await page.getByLabel(fields[i], { exact: true }).fill(v);
    await page.getByRole('button', { name: 'Update Passphrase' }).click();
  };
  for (const [values, text] of [
    [['', '', ''], 'All fields are required'],
    [[PASS, 'short', 'other'], 'New passphrases do not match'],
    [[PASS, 'short', 'short'], 'Passphrase must be at least 8 characters'],
    [['not my passphrase', NEW_PASS, NEW_PASS], 'Failed to change passphrase: the current passphrase is wrong'],
  ]) {
    await fill(values);
    await page.getByRole('alert').filter({ hasText: text }).waitFor();
  }
  await screenshotBothSchemes(page, 'security-change-error');

  await fill([PASS, NEW_PASS, NEW_PASS]);
  await page.getByText('Passphrase changed successfully!').waitFor();
  assert.equal(await page.getByLabel('Current passphrase', { exact: true }).inputValue(), '');

  await a.call('lock_identity');
  await page.reload();
  await page.getByRole('heading', { name: 'Welcome Back' }).waitFor();
  await page.getByLabel('Passphrase', { exact: true }).fill(PASS);
  await page.keyboard.press('Enter');
  await page.getByRole('alert').filter({ hasText: 'Invalid passphrase' }).waitFor();
  await page.getByLabel('Passphrase', { exact: true }).fill(NEW_PASS);
  await page.keyboard.press('Enter');
  await page.getByRole('navigation', { name: 'Main' }).waitFor();
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('the page exports a backup file that holds only the protected keys', async () => {
  const page = await openSecurity(a);
  await page.getByRole('button', { name: 'Export Backup' }).click();
  // The program writes the file; the toast names where.
  const toast = page.getByRole('status').filter({ hasText: /^Backup exported to / });
  const toastText = await page.getByText(/^Backup exported to .+\. Keep it safe\.$/).textContent();
  // The long path breaks inside the toast, which stays inside the window
  // once it has moved in.
  await settleAnimations(page);
  const box = await toast.locator('..').boundingBox();
  assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= 1280 && box.y + box.height <= 800, JSON.stringify(box));
  assert.equal(await toast.evaluate((el) => el.scrollWidth <= el.clientWidth), true);
  await screenshotBothSchemes(page, 'security-backup-toast');
  const path = toastText.replace(/^Backup exported to /, '').replace(/\. Keep it safe\.$/, '');
  assert.match(basename(path), /^ostrel-backup-security-person-\d{4}-\d{2}-\d{2}\.json$/);
  const text = readFileSync(path, 'utf8');
  exported = JSON.parse(text);
  assert.equal(text, JSON.stringify(exported, null, 2));
  assert.deepEqual(Object.keys(exported), ['version', 'type', 'peerId', 'displayName', 'bio', 'createdAt', 'encryptedKeys', 'note']);
  assert.equal(exported.peerId, aInfo.peerId);
  await page.context().close();
});

test('a fresh instance restores the backup from the creation screen; bad files write nothing', async () => {
  assert.ok(exported, 'needs the exported backup');
  const fresh = await instance('security-fresh');
  const page = await openPage(browser, fresh);
  await page.getByRole('heading', { name: 'Create Your Identity' }).waitFor();

  const pick = async (name, content, passphrase) => {
    await page.getByLabel('Backup file').setInputFiles({ name, mimeType: 'application/json', buffer: Buffer.from(content) });
    const dialog = page.getByRole('dialog', { name: 'Recover Account' });
    await dialog.waitFor();
    assert.equal(await dialog.getByLabel('Backup passphrase', { exact: true }).inputValue(), '');
    await dialog.getByLabel('Backup passphrase', { exact: true }).fill(passphrase);
    await dialog.getByRole('button', { name: 'Recover Account' }).click();
    return dialog;
  };
  const cases = [
    ['not-json.json', '{"type":', NEW_PASS, 'Failed to parse backup file'],
    ['other.json', JSON.stringify({ ...exported, type: 'something-else' }), NEW_PASS, 'Invalid backup file format'],
    ['wrong-peer.json', JSON.stringify({ ...exported, peerId: '12D3KooWJWoaqZhDaoEFshF7Rh1bpY9ohihFhzcW6d69Lr2NASuq' }), NEW_PASS, 'Failed to recover account: Key mismatch'],
    ['wrong-pass.json', JSON.stringify(exported), PASS, 'Failed to recover account: Invalid passphrase'],
  ];
  for (const [name, content, passphrase, text] of cases) {
    const dialog = await pick(name, content, passphrase);
    await dialog.getByRole('alert').filter({ hasText: text }).waitFor();
    if (name === 'wrong-pass.json') await screenshotBothSchemes(page, 'security-recover-dialog');
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'hidden' });
    assert.equal(await fresh.call('has_identity'), false, name);
    assert.deepEqual(await fresh.call('list_accounts'), [], name);
  }

  await pick('backup.json', JSON.stringify(exported), NEW_PASS);
  await page.getByText('Account recovered! Welcome back, Security  Person').waitFor();
  await page.getByRole('navigation', { name: 'Main' }).waitFor();
  assert.equal(await fresh.call('get_peer_id'), aInfo.peerId);
  assert.equal(await fresh.call('is_identity_unlocked'), true);
  await page.context().close();
});

test('a backup restored beside an identity opens on a new profile; the running one is untouched', async () => {
  const other = await instance('security-other');
  const otherInfo = await other.call('create_identity', { request: { displayName: 'Other Person', passphrase: PASS } });
  const backup = await other.call('export_identity_backup');

  const page = await openSecurity(a);
  await page.getByLabel('Backup file').setInputFiles({ name: 'other.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(backup)) });
  const dialog = page.getByRole('dialog', { name: 'Recover Account' });
  await dialog.getByLabel('Backup passphrase', { exact: true }).fill(PASS);
  // What the page shows, as it shows it: the restarting screen lasts only
  // until the program is back, when the page reloads, so polling for it can
  // miss it on a busy machine.
  const shown = new Set();
  await page.exposeFunction('__shown', (what) => shown.add(what));
  await page.evaluate(() => {
    new MutationObserver(() => {
      const text = document.body.textContent;
      if (text.includes('Failed to recover account')) window.__shown('failed');
      if (text.includes('Restarting Ostrel to open Other Person...')) window.__shown('restarting');
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
  });
  // Events keep the page's connection busy while the program answers and
  // stops: the answer waits behind them, and still reaches the page before
  // the connections close. The load starts once the click is in (the restore
  // is still deriving its key then) and is paced: on a two-core machine a
  // page flooded without pause may not take the click at all, and starves
  // the tests running beside it.
  const since = Date.now();
  await dialog.getByRole('button', { name: 'Recover Account' }).click();
  let busy = true;
  const payload = 'x'.repeat(4 * 1024);
  const load = Promise.all(
    Array.from({ length: 4 }, async () => {
      while (busy) {
        await a.command('plugin:event|emit', { event: 'test-load', payload }).catch(() => sleep(20));
        await sleep(2);
      }
    }),
  );
  try {
    await until('the restarting screen', () => shown.has('restarting'), 30000);
  } finally {
    busy = false;
    await load;
  }
  // No screenshot here: by the time one is taken the page may have reloaded
  // on the new profile (e2e_ui_accounts keeps the restarting screen's).
  assert.equal(shown.has('failed'), false);

  const appDir = join(a.env.XDG_DATA_HOME, 'io.ostrel.desktop');
  const profile = await until('the restored profile', () => readdirSync(appDir).find((d) => d.startsWith('profile-restored-')));
  await a.followRestart(profile.slice('profile-'.length), { since });
  assert.equal(await a.call('get_peer_id'), otherInfo.peerId);
  assert.equal(await a.call('is_identity_unlocked'), false);
  assert.deepEqual((await a.call('list_accounts')).map((x) => x.id).sort(), [aInfo.peerId, otherInfo.peerId].sort());
  // Back on the first profile, its own identity is as it was.
  const back = await a.call('open_account', { accountId: aInfo.peerId });
  assert.equal(back.restarting, true);
  await a.followRestart('e2e');
  assert.equal(await a.call('get_peer_id'), aInfo.peerId);
  await a.call('unlock_identity', { passphrase: NEW_PASS });
  await page.context().close();
});

test('deleting the account needs DELETE and the passphrase, then ends on onboarding with the data gone', async () => {
  const media = join(a.dataDir, 'media', 'ab');
  mkdirSync(media, { recursive: true });
  writeFileSync(join(media, 'photo'), 'x');

  const page = await openSecurity(a);
  await page.getByRole('button', { name: 'Delete Account', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: 'Delete Account' });
  await dialog.waitFor();
  const confirm = dialog.getByRole('button', { name: 'Delete Account Forever' });
  await dialog.getByPlaceholder('Type DELETE').fill('delete');
  assert.equal(await confirm.isDisabled(), true);
  await dialog.getByPlaceholder('Type DELETE').fill('DELETE');
  await confirm.click();
  await dialog.getByRole('alert').filter({ hasText: 'Passphrase is required' }).waitFor();
  await dialog.getByLabel('Your passphrase', { exact: true }).fill(PASS);
  await confirm.click();
  await dialog.getByRole('alert').filter({ hasText: 'Failed to delete account: Invalid passphrase' }).waitFor();
  await screenshotBothSchemes(page, 'security-delete-dialog');
  assert.deepEqual(await seriousViolations(page), []);
  assert.equal(await a.call('has_identity'), true);

  await dialog.getByLabel('Your passphrase', { exact: true }).fill(NEW_PASS);
  await confirm.click();
  await page.getByText('Account deleted. Goodbye!').waitFor();
  await page.getByRole('heading', { name: 'Create Your Identity' }).waitFor();
  assert.equal(await a.call('has_identity'), false);
  assert.ok(!(await a.call('list_accounts')).some((x) => x.id === aInfo.peerId));
  assert.deepEqual(readdirSync(join(a.dataDir, 'media')), []);
  assert.ok(existsSync(join(a.dataDir, 'ostrel.db')));
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

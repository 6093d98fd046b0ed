// Switching accounts in the real page: the chooser shows at start when the
// active account is another profile's, "Login" restarts the program on that
// profile and the new address unlocks it, "Create New Account" restarts on an
// empty profile that reaches onboarding, and removal with data deletes only
// that profile's folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';

import { Instance, stopAll, until } from './lib/instance.mjs';
import { launchBrowser, openPage, screenshotBothSchemes, seriousViolations } from './lib/browser.mjs';

const PASS = 'correct horse battery';
let browser;
let app;
let first;
let setup;

before(async () => {
  browser = await launchBrowser();
  // One program per data folder at a time: the first profile's program ends
  // before the second one starts.
  setup = new Instance({ name: 'ui-accounts', env: { OSTREL_PUBLIC_RELAYS: '' } });
  await setup.start();
  first = await setup.call('create_identity', { request: { displayName: 'First Account', passphrase: PASS } });
  await setup.end();
  app = new Instance({ name: 'ui-accounts-b', env: { OSTREL_PUBLIC_RELAYS: '', XDG_DATA_HOME: setup.env.XDG_DATA_HOME, OSTREL_PROFILE: 'second' } });
  await app.start();
  await app.call('create_identity', { request: { displayName: 'Second Account', passphrase: PASS } });
  await app.call('lock_identity');
  await app.call('set_active_account', { accountId: first.peerId });
});

after(async () => {
  await browser?.close();
  await stopAll([app, setup].filter(Boolean));
});

const appDir = () => join(app.env.XDG_DATA_HOME, 'io.ostrel.desktop');
const card = (page, name) => page.getByRole('button', { name: new RegExp(`^${name}`) });

test('the chooser shows at start; Login on another account restarts on its profile, which then unlocks', async () => {
  const page = await openPage(browser, app);
  await page.getByRole('heading', { name: 'Choose Account' }).waitFor();
  await page.getByText('2 accounts available').waitFor();
  assert.equal(await page.getByText(/^Last active: /).count(), 2);
  assert.equal(await page.getByRole('button', { name: 'Login' }).count(), 0);
  await screenshotBothSchemes(page, 'accounts-chooser');
  assert.deepEqual(await seriousViolations(page), []);

  await card(page, 'First Account').click();
  await page.getByRole('button', { name: 'Login' }).waitFor();
  await screenshotBothSchemes(page, 'accounts-chooser-selected');
  assert.deepEqual(await seriousViolations(page), []);

  const since = Date.now();
  await page.getByRole('button', { name: 'Login' }).click();
  await page.getByText('Restarting Ostrel to open First Account...').waitFor();
  await screenshotBothSchemes(page, 'accounts-restarting');
  const before = app.bridge.address;
  await app.followRestart('e2e', { since });
  // The program is back at the same address, and the open page follows it.
  assert.equal(app.bridge.address, before);
  await page.getByRole('heading', { name: 'Welcome Back' }).waitFor({ timeout: 60000 });
  await page.getByText('First Account').waitFor();
  await page.context().close();

  const next = await openPage(browser, app);
  await next.getByRole('heading', { name: 'Welcome Back' }).waitFor();
  await next.getByText('First Account').waitFor();
  await next.getByLabel('Passphrase', { exact: true }).fill(PASS);
  await next.keyboard.press('Enter');
  await next.getByRole('navigation', { name: 'Main' }).waitFor();
  assert.equal(await app.call('get_peer_id'), first.peerId);
  assert.equal((await app.call('get_active_account')).id, first.peerId);
  assert.deepEqual(next.problems, []);
  await next.context().close();
});

test('"Create New Account" restarts on an empty profile that shows onboarding with a way back', async () => {
  await app.call('lock_identity');
  const page = await openPage(browser, app);
  await page.getByRole('heading', { name: 'Welcome Back' }).waitFor();
  await page.getByRole('button', { name: 'Switch Account' }).click();
  await page.getByRole('heading', { name: 'Choose Account' }).waitFor();
  const since = Date.now();
  await page.getByRole('button', { name: 'Create New Account' }).click();
  await page.getByText('Restarting Ostrel to open a new account...').waitFor();
  const profile = await until('the new profile', () => readdirSync(appDir()).find((d) => d.startsWith('profile-account-')));
  await app.followRestart(profile.slice('profile-'.length), { since });
  assert.equal(await app.call('has_identity'), false);
  await page.context().close();

  const next = await openPage(browser, app);
  await next.getByRole('heading', { name: 'Create Your Identity' }).waitFor();
  await next.getByText('Back to accounts').waitFor();
  await screenshotBothSchemes(next, 'accounts-new-profile');
  await next.context().close();
});

test('removal asks first; with its data it deletes only that profile, and the chooser closes at one account', async () => {
  const page = await openPage(browser, app);
  await page.getByText('Back to accounts').click();
  await page.getByRole('heading', { name: 'Choose Account' }).waitFor();
  await card(page, 'Second Account').click();
  await page.getByRole('button', { name: 'Delete account Second Account' }).click();
  const dialog = page.getByRole('dialog', { name: 'Delete Account?' });
  await dialog.waitFor();
  await screenshotBothSchemes(page, 'accounts-remove-dialog');
  assert.deepEqual(await seriousViolations(page), []);
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await dialog.waitFor({ state: 'hidden' });
  assert.equal((await app.call('list_accounts')).length, 2);

  await page.getByRole('button', { name: 'Delete account Second Account' }).click();
  await dialog.getByLabel('Delete all account data').check();
  await dialog.getByRole('button', { name: 'Delete', exact: true }).click();
  await page.getByText('Account removed').waitFor();
  // One account left: the gate moves on to this empty profile's onboarding.
  await page.getByRole('heading', { name: 'Create Your Identity' }).waitFor();
  assert.deepEqual((await app.call('list_accounts')).map((a) => a.id), [first.peerId]);
  assert.equal(existsSync(join(appDir(), 'profile-second')), false);
  assert.ok(existsSync(join(appDir(), 'profile-e2e', 'ostrel.db')));
  assert.ok(existsSync(app.dataDir));
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

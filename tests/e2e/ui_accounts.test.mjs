// Switching accounts in the real page: the chooser shows at start when the
// active account is another profile's, with each account's photo read from
// its own profile; "Login" restarts the program on that profile and the new
// address unlocks it; "Create New Account" asks first, then restarts on an
// empty profile that reaches onboarding with a way back to the accounts
// (also after a reload, also with one account); and removal with data
// deletes only that profile's folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';

import { Instance, stopAll, until } from './lib/instance.mjs';
import { launchBrowser, openPage, screenshotBothSchemes, seriousViolations } from './lib/browser.mjs';
import { pngPicture } from './lib/media.mjs';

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
  // A photo kept in the first profile's own media folder.
  const photo = await setup.call('store_media_bytes', { data: [...pngPicture(64, 64, [0xe0, 0x40, 0x20, 0xff])], mimeType: 'image/png' });
  await setup.call('update_account_metadata', { accountId: first.peerId, avatarHash: photo });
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
const question = (page) => page.getByRole('alertdialog', { name: 'Create a new account?' });
const newProfiles = () => readdirSync(appDir()).filter((d) => d.startsWith('profile-account-'));
// The photo drawn in an account's card (an image, not the initials).
const cardPhoto = (page, name) => card(page, name).locator('img[data-testid=avatar]');

test('the chooser shows at start; Login on another account restarts on its profile, which then unlocks', async () => {
  const page = await openPage(browser, app);
  await page.getByRole('heading', { name: 'Choose Account' }).waitFor();
  await page.getByText('2 accounts available').waitFor();
  assert.equal(await page.getByText(/^Last active: /).count(), 2);
  // The first account's photo comes from its own profile, though the second
  // one runs and this browser keeps none.
  await cardPhoto(page, 'First Account').waitFor();
  assert.equal(await cardPhoto(page, 'Second Account').count(), 0);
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
  await page.getByRole('button', { name: 'Create New Account' }).click();
  await question(page).getByText('First Account stays on this device').waitFor();
  const since = Date.now();
  await question(page).getByRole('button', { name: 'Create New Account' }).click();
  await page.getByText('Restarting Ostrel to open a new account...').waitFor();
  const profile = await until('the new profile', () => newProfiles()[0]);
  await app.followRestart(profile.slice('profile-'.length), { since });
  assert.equal(await app.call('has_identity'), false);
  await page.context().close();

  const next = await openPage(browser, app);
  await next.getByRole('heading', { name: 'Create Your Identity' }).waitFor();
  await next.getByText('Back to accounts').waitFor();
  await screenshotBothSchemes(next, 'accounts-new-profile');
  await next.context().close();
});

test('removal asks first; with its data it deletes only that profile, and the chooser keeps the one account left', async () => {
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
  // One account left: the chooser asked for stays with it, and its
  // "Create New Account" leads to this empty profile's onboarding.
  await page.getByText('1 account available').waitFor();
  await page.getByRole('button', { name: 'Create New Account' }).click();
  await page.getByRole('heading', { name: 'Create Your Identity' }).waitFor();
  assert.deepEqual((await app.call('list_accounts')).map((a) => a.id), [first.peerId]);
  assert.equal(existsSync(join(appDir(), 'profile-second')), false);
  assert.ok(existsSync(join(appDir(), 'profile-e2e', 'ostrel.db')));
  assert.ok(existsSync(app.dataDir));
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('the first "Create New Account" asks, keeps the account, and the new profile leads back to it, also after a reload', async () => {
  // One account left (the first), and the program on an empty profile: its
  // onboarding offers the way back.
  const page = await openPage(browser, app);
  const back = page.getByRole('button', { name: 'Back to accounts' });
  await page.getByRole('heading', { name: 'Create Your Identity' }).waitFor();
  await back.waitFor();
  await back.click();
  await page.getByText('1 account available').waitFor();
  await cardPhoto(page, 'First Account').waitFor();
  await screenshotBothSchemes(page, 'accounts-chooser-one-photo');
  assert.deepEqual(await seriousViolations(page), []);
  await card(page, 'First Account').click();
  let since = Date.now();
  await page.getByRole('button', { name: 'Login' }).click();
  await app.followRestart('e2e', { since });
  await page.getByRole('heading', { name: 'Welcome Back' }).waitFor({ timeout: 60000 });
  await page.getByLabel('Passphrase', { exact: true }).fill(PASS);
  await page.keyboard.press('Enter');
  await page.getByRole('navigation', { name: 'Main' }).waitFor();

  // Settings, Security: the question says what stays; Cancel changes nothing.
  await page.goto(`${new URL(page.url()).origin}/#/settings`);
  await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: /^Security/ }).click();
  const create = page.getByRole('button', { name: 'Create New Account' });
  await create.click();
  await question(page).getByText('First Account stays on this device with its contacts and messages').waitFor();
  assert.equal(await question(page).getByRole('button', { name: 'Cancel' }).evaluate((b) => b === document.activeElement), true);
  await screenshotBothSchemes(page, 'accounts-new-account-question');
  assert.deepEqual(await seriousViolations(page), []);
  await question(page).getByRole('button', { name: 'Cancel' }).click();
  await question(page).waitFor({ state: 'detached' });
  const profilesBefore = newProfiles();
  await page.waitForTimeout(1000);
  assert.deepEqual(newProfiles(), profilesBefore);
  assert.equal(await app.call('get_peer_id'), first.peerId);

  await create.click();
  since = Date.now();
  await question(page).getByRole('button', { name: 'Create New Account' }).click();
  await page.getByText('Restarting Ostrel to open a new account...').waitFor();
  const profile = await until('the new profile', () => newProfiles().find((d) => !profilesBefore.includes(d)));
  await app.followRestart(profile.slice('profile-'.length), { since });
  await page.getByRole('heading', { name: 'Create Your Identity' }).waitFor({ timeout: 60000 });
  await back.waitFor();
  await screenshotBothSchemes(page, 'accounts-new-profile-one-account');
  // F5 keeps the way back.
  await page.reload();
  await page.getByRole('heading', { name: 'Create Your Identity' }).waitFor();
  await back.click();
  await page.getByText('1 account available').waitFor();
  await card(page, 'First Account').click();
  since = Date.now();
  await page.getByRole('button', { name: 'Login' }).click();
  await app.followRestart('e2e', { since });
  await page.getByRole('heading', { name: 'Welcome Back' }).waitFor({ timeout: 60000 });
  await page.getByText('First Account').waitFor();
  assert.deepEqual((await app.call('list_accounts')).map((a) => a.id), [first.peerId]);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

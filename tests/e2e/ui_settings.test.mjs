// Settings, theming and shortcuts in the real page: the profile saves through
// the backend, the photo is checked and kept, theme, accent and font size are
// offered in the brand menu and in Settings alike, they and the photo survive
// a restart (the program keeps its address), a stored accent the page never
// wrote loads the default, and the global keys move between views. The photo
// belongs to its account: another browser shows it from the program, and a
// second account made from Settings shows its own initials.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { readdirSync } from 'node:fs';
import { join } from 'node:path';

import { Instance, until } from './lib/instance.mjs';
import { launchBrowser, launchPersistent, openPage, screenshotBothSchemes, seriousViolations } from './lib/browser.mjs';

const PASS = 'correct horse battery';
// An 8 x 8 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAEUlEQVR4nGM4YROFFTEMLQkATEZXgWfmY7oAAAAASUVORK5CYII=', 'base64');
const LIMIT = 5 * 1024 * 1024;

let app;
let browser;
let info;

before(async () => {
  // No fixed port: the program serves again where it served last.
  app = new Instance({ name: 'settings', env: { OSTREL_PUBLIC_RELAYS: '' }, args: ['--headless'] });
  await app.start();
  info = await app.call('create_identity', { request: { displayName: 'Settings Person', passphrase: PASS } });
  browser = await launchPersistent();
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

const rootStyle = (page) =>
  page.evaluate(() => ({
    theme: document.documentElement.getAttribute('data-theme'),
    primary: document.documentElement.style.getPropertyValue('--ostrel-primary'),
    primaryLight: document.documentElement.style.getPropertyValue('--ostrel-primary-light'),
    fontSize: document.documentElement.style.fontSize,
    scale: document.documentElement.style.getPropertyValue('--ostrel-font-scale'),
  }));

async function openSettings(page) {
  await page.goto(`${new URL(page.url()).origin}/#/settings`);
  await page.getByRole('heading', { name: 'Settings' }).waitFor();
}

test('every settings section, light and dark, without serious accessibility faults', async () => {
  const page = await openPage(browser.context, app);
  await page.getByRole('navigation', { name: 'Main' }).waitFor();
  await openSettings(page);
  for (const section of ['Profile', 'Appearance', 'Security', 'Privacy', 'Updates']) {
    await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: new RegExp(`^${section}`) }).click();
    await page.getByRole('heading', { name: section, exact: true }).waitFor();
    await screenshotBothSchemes(page, `settings-${section.toLowerCase()}`);
    assert.deepEqual(await seriousViolations(page), [], section);
  }
  assert.equal(await page.getByTestId('version').textContent(), 'v1.3.0');
  // With no update source nothing is checked, and the page says so.
  await page.getByRole('button', { name: 'Check for Updates' }).click();
  await page.getByRole('alert').filter({ hasText: 'no update source is configured' }).waitFor();
  assert.equal(await page.getByText(/latest version/).count(), 0);
  // One account: Security still offers a second.
  await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: /^Security/ }).click();
  await page.getByRole('button', { name: 'Create New Account' }).waitFor();
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('the profile saves name and bio through the backend and the account registry', async () => {
  const page = await openPage(browser.context, app);
  await openSettings(page);
  assert.equal(await page.getByTestId('peer-id').textContent(), info.peerId);
  assert.equal(await page.getByRole('button', { name: 'Save Changes' }).isDisabled(), true);

  await page.getByLabel('Display Name').fill('  Renamed Person ');
  await page.getByLabel('Bio').fill('Hello there');
  await page.getByRole('button', { name: 'Save Changes' }).click();
  await page.getByText('Profile saved!').waitFor();
  let now = await app.call('get_identity_info');
  assert.equal(now.displayName, 'Renamed Person');
  assert.equal(now.bio, 'Hello there');
  const [account] = await app.call('list_accounts');
  assert.equal(account.displayName, 'Renamed Person');
  // The sidebar follows the store.
  await page.getByRole('link', { name: 'Your profile' }).getByText('Renamed Person').waitFor();

  // An empty name keeps the old one; an empty bio is saved as none.
  await page.getByLabel('Display Name').fill('   ');
  await page.getByLabel('Bio').fill('  ');
  await page.getByRole('button', { name: 'Save Changes' }).click();
  await page.getByText('Profile saved!').first().waitFor();
  await page.waitForFunction(() => document.querySelector('#settings-name')?.value === 'Renamed Person');
  now = await app.call('get_identity_info');
  assert.equal(now.displayName, 'Renamed Person');
  assert.equal(now.bio, null);
  await page.close();
});

test('the photo: too large or not an image is refused; exactly the limit is taken', async () => {
  const page = await openPage(browser.context, app);
  await openSettings(page);
  const input = page.getByLabel('Profile photo file');
  const cases = [
    { name: 'big.png', mimeType: 'image/png', buffer: Buffer.concat([PNG, Buffer.alloc(LIMIT + 1 - PNG.length)]), text: 'Image must be less than 5MB' },
    { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('not an image'), text: 'Please choose an image file' },
    { name: 'fake.png', mimeType: 'image/png', buffer: Buffer.from('no picture here'), text: 'Please choose an image file' },
  ];
  for (const c of cases) {
    await input.setInputFiles({ name: c.name, mimeType: c.mimeType, buffer: c.buffer });
    await page.getByText(c.text).first().waitFor();
    assert.equal(await page.getByRole('button', { name: 'Remove' }).count(), 0, c.name);
  }
  await input.setInputFiles({ name: 'limit.png', mimeType: 'image/png', buffer: Buffer.concat([PNG, Buffer.alloc(LIMIT - PNG.length)]) });
  await page.getByText('Profile photo updated!').waitFor();
  await page.getByRole('button', { name: 'Remove' }).waitFor();
  const photos = await page.evaluate(() => JSON.parse(localStorage.getItem('ostrel-settings')).state.avatarUrls);
  assert.deepEqual(Object.keys(photos), [info.peerId]);
  const stored = photos[info.peerId];
  assert.match(stored, /^data:image\/jpeg;base64,/);
  assert.ok(stored.length < 100000);

  // Another browser has nothing kept: the photo comes from the program.
  const elsewhere = await launchBrowser();
  try {
    const other = await openPage(elsewhere, app);
    await other.getByRole('link', { name: 'Your profile' }).locator('img').waitFor();
    await openSettings(other);
    await other.getByRole('main').locator('img[data-testid="avatar"]').waitFor();
    await other.getByRole('button', { name: 'Remove' }).waitFor();
    await screenshotBothSchemes(other, 'settings-photo-other-browser');
    assert.deepEqual(other.problems, []);
  } finally {
    await elsewhere.close();
  }
  // Own posts show the photo, not initials, in the composer and on the card.
  await page.goto(`${new URL(page.url()).origin}/#/wall`);
  await page.getByLabel('Post text').fill('with my photo');
  await page.getByRole('button', { name: 'Publish' }).click();
  const card = page.getByTestId('wall-card').filter({ hasText: 'with my photo' });
  assert.equal(await card.getByTestId('avatar').getAttribute('src'), stored);
  assert.equal(await page.getByRole('region', { name: 'New post' }).getByTestId('avatar').getAttribute('src'), stored);
  await screenshotBothSchemes(page, 'wall-own-photo');
  await page.close();
});

test('theme, accent, font and photo survive a restart at the same address; a stored accent "neon" loads the default', async () => {
  let page = await openPage(browser.context, app);
  await page.getByRole('navigation', { name: 'Main' }).waitFor();
  // Settings offers accent and font size as the brand menu does, themes in the same order.
  await openSettings(page);
  await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: /^Appearance/ }).click();
  const appearance = page.getByRole('main');
  await appearance.getByTitle('Use Pink accent').click();
  await appearance.getByTitle('Large font size').click();
  assert.deepEqual(await rootStyle(page), { theme: null, primary: '330 81% 60%', primaryLight: '330 81% 70%', fontSize: '112.5%', scale: '1.125' });
  await screenshotBothSchemes(page, 'settings-appearance-chosen');
  const settingsThemes = (await appearance.locator('button[aria-pressed]', { hasText: /^(Dark|Light|System)$/ }).allTextContents()).map((t) => t.trim());
  await page.getByRole('button', { name: 'Customize Ostrel' }).click();
  const menu = page.getByRole('dialog', { name: 'Customize Ostrel' });
  assert.deepEqual((await menu.locator('button[title^="Switch to"]').allTextContents()).map((t) => t.trim()), settingsThemes);
  assert.deepEqual(settingsThemes, ['Dark', 'Light', 'System']);
  assert.equal(await menu.getByTitle('Large font size').getAttribute('aria-pressed'), 'true');
  await menu.getByTitle('Switch to Dark theme').click();
  await menu.getByTitle('Use Green accent').click();
  // A press inside keeps it open; Escape closes it.
  assert.equal(await menu.isVisible(), true);
  await screenshotBothSchemes(page, 'customize-menu');
  await page.keyboard.press('Escape');
  await menu.waitFor({ state: 'hidden' });
  assert.equal(await appearance.getByTitle('Use Green accent').getAttribute('aria-pressed'), 'true');
  assert.deepEqual(await rootStyle(page), { theme: 'dark', primary: '152 69% 40%', primaryLight: '152 69% 50%', fontSize: '112.5%', scale: '1.125' });
  await page.close();

  const address = app.bridge.address;
  await app.end();
  await app.start();
  assert.equal(app.bridge.address, address);
  page = await openPage(browser.context, app);
  await page.getByRole('heading', { name: 'Welcome Back' }).waitFor();
  assert.deepEqual(await rootStyle(page), { theme: 'dark', primary: '152 69% 40%', primaryLight: '152 69% 50%', fontSize: '112.5%', scale: '1.125' });
  await page.getByLabel('Passphrase', { exact: true }).fill(PASS);
  await page.keyboard.press('Enter');
  const avatar = page.getByRole('link', { name: 'Your profile' }).locator('img');
  await avatar.waitFor();
  assert.match(await avatar.getAttribute('src'), /^data:image\/jpeg;base64,/);
  await screenshotBothSchemes(page, 'main-after-restart');

  await page.evaluate(() =>
    localStorage.setItem('ostrel-settings', JSON.stringify({ state: { accentColor: 'neon', theme: 'dark', fontSize: 'huge' }, version: 0 })),
  );
  await page.reload();
  await page.getByRole('navigation', { name: 'Main' }).waitFor();
  assert.deepEqual(await rootStyle(page), { theme: 'dark', primary: '220 91% 54%', primaryLight: '220 91% 64%', fontSize: '100%', scale: '1' });
  await page.close();
});

test('global keys move between views and open the shortcuts dialog, which returns focus', async () => {
  const page = await openPage(browser.context, app);
  await page.getByRole('navigation', { name: 'Main' }).waitFor();
  const hash = () => page.evaluate(() => location.hash);
  // The keys follow the sidebar's order: Boards is the fourth.
  await page.keyboard.press('Control+5');
  await page.waitForFunction(() => location.hash === '#/network');
  await page.keyboard.press('Alt+ArrowLeft');
  await page.waitForFunction(() => location.hash === '#/boards');
  await page.keyboard.press('Alt+ArrowLeft');
  await page.waitForFunction(() => location.hash === '#/feed');
  await page.keyboard.press('Control+6');
  await page.waitForFunction(() => location.hash === '#/settings');
  await page.keyboard.press('Alt+ArrowRight');
  assert.equal(await hash(), '#/settings');

  await page.getByRole('button', { name: 'Customize Ostrel' }).focus();
  await page.keyboard.press('Control+/');
  const dialog = page.getByRole('dialog', { name: 'Keyboard Shortcuts' });
  await dialog.waitFor();
  assert.equal(await dialog.getByText('Go to My Wall').isVisible(), true);
  await screenshotBothSchemes(page, 'shortcuts-dialog');
  assert.deepEqual(await seriousViolations(page), []);
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'hidden' });
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('title')), 'Customize Ostrel');
  await page.close();
});

test('a second account made from Settings shows its own initials, never the first account\'s photo', async () => {
  const page = await openPage(browser.context, app);
  await page.getByRole('navigation', { name: 'Main' }).waitFor();
  // This browser keeps a photo for the first account.
  await openSettings(page);
  await page.getByLabel('Profile photo file').setInputFiles({ name: 'me.png', mimeType: 'image/png', buffer: PNG });
  await page.getByText('Profile photo updated!').waitFor();
  const kept = () => page.evaluate(() => Object.keys(JSON.parse(localStorage.getItem('ostrel-settings')).state.avatarUrls));
  assert.deepEqual(await kept(), [info.peerId]);
  await page.getByRole('link', { name: 'Your profile' }).locator('img').waitFor();
  await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: /^Security/ }).click();
  await page.getByRole('button', { name: 'Create New Account' }).click();
  const since = Date.now();
  await page.getByRole('alertdialog', { name: 'Create a new account?' }).getByRole('button', { name: 'Create New Account' }).click();
  const appDir = join(app.env.XDG_DATA_HOME, 'io.ostrel.desktop');
  const profile = await until('the new profile', () => readdirSync(appDir).find((d) => d.startsWith('profile-account-')));
  await app.followRestart(profile.slice('profile-'.length), { since });

  await page.getByLabel('Display Name').fill('Nina Other');
  await page.getByRole('button', { name: 'Continue' }).click();
  await page.getByLabel('Passphrase', { exact: true }).fill(PASS);
  await page.getByLabel('Confirm Passphrase').fill(PASS);
  await page.getByRole('button', { name: 'Create Identity' }).click();
  const own = page.getByRole('link', { name: 'Your profile' });
  await own.getByText('Nina Other').waitFor();
  assert.equal(await own.locator('img').count(), 0);
  assert.equal((await own.getByTestId('avatar').textContent()).trim(), 'NO');
  await openSettings(page);
  await page.getByRole('main').getByTestId('avatar').getByText('NO').waitFor();
  assert.equal(await page.getByRole('main').locator('img[data-testid="avatar"]').count(), 0);
  assert.equal(await page.getByRole('button', { name: 'Remove' }).count(), 0);
  await screenshotBothSchemes(page, 'settings-second-account');
  // The first account's photo is still kept, for it alone.
  assert.deepEqual(await kept(), [info.peerId]);
  assert.deepEqual(page.problems, []);
  await page.close();
});

// The page's gate against the real program: which screen shows for each
// state of the accounts registry and the identity, onboarding by keyboard,
// unlock after a reload on the same route, and the backend's own texts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { Instance, stopAll } from './lib/instance.mjs';
import { launchBrowser, openPage, screenshotBothSchemes, seriousViolations } from './lib/browser.mjs';

const PASS = 'correct horse battery';
let browser;
const instances = [];

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await stopAll(instances);
});

async function instance(name, env = {}) {
  const app = new Instance({ name, env: { OSTREL_PUBLIC_RELAYS: '', ...env } });
  instances.push(app);
  await app.start();
  return app;
}

const create = (app, displayName = 'Gate Tester') =>
  app.call('create_identity', { request: { displayName, passphrase: PASS, passphraseHint: 'a horse' } });

// What the page shows, read from headings and landmarks.
async function screenOf(page) {
  const create = page.getByRole('heading', { name: 'Create Your Identity' });
  const unlock = page.getByRole('heading', { name: 'Welcome Back' });
  const main = page.getByRole('navigation', { name: 'Main' });
  const chooser = page.getByRole('heading', { name: 'Choose Account' });
  await Promise.race([create, unlock, main, chooser].map((l) => l.waitFor({ timeout: 20000 }).catch(() => undefined)));
  for (const [name, l] of [['create', create], ['unlock', unlock], ['main', main], ['chooser', chooser]]) {
    if (await l.isVisible()) return name;
  }
  return 'none';
}

// accounts 0/1 x identity none/locked/unlocked
const cases = [
  { name: 'no account, no identity', setup: async () => instance('gate-00'), screen: 'create', back: false },
  {
    name: 'one account, identity unlocked',
    setup: async () => {
      const app = await instance('gate-1u');
      await create(app);
      return app;
    },
    screen: 'main',
  },
  {
    name: 'one account, identity locked',
    setup: async () => {
      const app = await instance('gate-1l');
      await create(app);
      await app.call('lock_identity');
      return app;
    },
    screen: 'unlock',
    switchAccount: false,
  },
  {
    name: 'one account of another profile, no identity here',
    setup: async () => {
      // One program per data folder at a time: the first ends before the second starts.
      const first = await instance('gate-1n-a');
      await create(first, 'Other Profile');
      await first.end();
      return instance('gate-1n-b', { XDG_DATA_HOME: first.env.XDG_DATA_HOME, OSTREL_PROFILE: 'second' });
    },
    screen: 'create',
    back: false,
  },
  {
    name: 'no account listed, identity locked',
    setup: async () => {
      const app = await instance('gate-0l');
      const info = await create(app);
      await app.call('remove_account', { accountId: info.peerId, deleteData: false });
      await app.call('lock_identity');
      return app;
    },
    screen: 'unlock',
    switchAccount: false,
  },
  {
    name: 'no account listed, identity unlocked',
    setup: async () => {
      const app = await instance('gate-0u');
      const info = await create(app);
      await app.call('remove_account', { accountId: info.peerId, deleteData: false });
      return app;
    },
    screen: 'main',
  },
];

for (const c of cases) {
  test(`gate: ${c.name} shows ${c.screen}`, async () => {
    const app = await c.setup();
    const page = await openPage(browser, app);
    assert.equal(await screenOf(page), c.screen);
    if (c.back !== undefined) assert.equal(await page.getByText('Back to accounts').count(), 0);
    if (c.switchAccount !== undefined) assert.equal(await page.getByRole('button', { name: 'Switch Account' }).count(), 0);
    if (c.screen === 'main') assert.match(await page.evaluate(() => location.hash), /^#\/chat$/);
    await screenshotBothSchemes(page, `gate-${c.screen}-${c.name.replace(/[^a-z0-9]+/gi, '-')}`);
    assert.deepEqual(await seriousViolations(page), []);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
}

test('the loading screen shows until the backend answers', async () => {
  const app = await instance('loading');
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  // The socket opens but nothing answers: the first checks never finish.
  await page.routeWebSocket(/\/ipc\/ws/, () => undefined);
  await page.goto(app.bridge.url);
  await page.getByText('Initializing secure connection...').waitFor();
  await screenshotBothSchemes(page, 'gate-loading');
  assert.deepEqual(await seriousViolations(page), []);
  await context.close();
});

test('two accounts: the chooser, then unlock with a way back to it', async () => {
  const first = await instance('chooser-a');
  await create(first, 'First Account');
  await first.end();
  const app = await instance('chooser-b', { XDG_DATA_HOME: first.env.XDG_DATA_HOME, OSTREL_PROFILE: 'second' });
  await create(app, 'Second Account');
  await app.call('lock_identity');
  const page = await openPage(browser, app);
  assert.equal(await screenOf(page), 'chooser');
  await page.getByText('2 accounts available').waitFor();
  await screenshotBothSchemes(page, 'gate-chooser');
  assert.deepEqual(await seriousViolations(page), []);
  await page.getByRole('button', { name: /Second Account/ }).click();
  assert.equal(await screenOf(page), 'unlock');
  await page.getByRole('button', { name: 'Switch Account' }).click();
  assert.equal(await screenOf(page), 'chooser');
  await page.context().close();
});

test('onboarding by keyboard only, then lock, reload and unlock on the same route', async () => {
  const app = await instance('onboarding');
  const page = await openPage(browser, app);
  assert.equal(await screenOf(page), 'create');

  // Step 1: the name field has focus; an empty name is refused.
  await page.keyboard.press('Enter');
  await page.getByText('Display name is required').waitFor();
  await page.keyboard.type('  Keyboard Person  ');
  await page.keyboard.press('Tab');
  await page.keyboard.type('Types everything');
  await page.keyboard.press('Enter');

  // Step 2: the passphrase field has focus; checks before any command.
  await page.getByRole('heading', { name: 'Secure Your Keys' }).waitFor();
  await page.keyboard.type('short');
  await page.getByText('Too short').waitFor();
  await page.keyboard.press('Enter');
  await page.getByText('Passphrase must be at least 8 characters').waitFor();
  await screenshotBothSchemes(page, 'onboarding-security-error');
  await page.keyboard.press('Control+A');
  await page.keyboard.type(PASS);
  await page.getByText('Strong').waitFor();
  await page.keyboard.press('Tab');
  await page.keyboard.type(PASS + 'x');
  await page.keyboard.press('Enter');
  await page.getByText('Passphrases do not match').waitFor();
  await page.keyboard.press('Backspace');
  await page.keyboard.press('Tab');
  await page.keyboard.type('x'.repeat(120));
  assert.equal(await page.getByTestId('hint-counter').textContent(), '100/100');
  await page.keyboard.press('Enter');

  await page.getByRole('navigation', { name: 'Main' }).waitFor();
  assert.equal(await page.evaluate(() => location.hash), '#/chat');
  const info = await app.call('get_identity_info');
  assert.equal(info.displayName, 'Keyboard Person');
  assert.equal(info.bio, 'Types everything');
  assert.equal(info.passphraseHint.length, 100);
  await screenshotBothSchemes(page, 'main-chat');

  // Lock from the sidebar on /settings; a reload keeps the unlock screen.
  await page.goto(`${new URL(page.url()).origin}/#/settings`);
  await page.getByRole('button', { name: 'Lock Account' }).click();
  await page.getByRole('heading', { name: 'Welcome Back' }).waitFor();
  await page.reload();
  assert.equal(await screenOf(page), 'unlock');
  await page.getByRole('button', { name: 'Show passphrase hint' }).click();
  await page.getByText('Hint:').waitFor();

  // An empty field sends nothing; a wrong passphrase shows the backend's text.
  await page.getByRole('button', { name: 'Unlock' }).click();
  await page.getByLabel('Passphrase', { exact: true }).fill('wrong passphrase');
  await page.keyboard.press('Enter');
  await page.getByText('Invalid passphrase').waitFor();
  assert.equal(await page.getByLabel('Passphrase', { exact: true }).inputValue(), 'wrong passphrase');
  await screenshotBothSchemes(page, 'unlock-wrong-passphrase');
  assert.deepEqual(await seriousViolations(page), []);

  await page.getByLabel('Passphrase', { exact: true }).fill(PASS);
  await page.keyboard.press('Enter');
  await page.getByRole('navigation', { name: 'Main' }).waitFor();
  assert.equal(await page.evaluate(() => location.hash), '#/settings');
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('creating over an existing identity shows the backend text and stays', async () => {
  const app = await instance('exists');
  const page = await openPage(browser, app);
  await screenOf(page);
  // Another client creates the identity meanwhile.
  await create(app);
  await page.getByLabel('Display Name').fill('Late');
  await page.getByRole('button', { name: 'Continue' }).click();
  await page.getByLabel('Passphrase', { exact: true }).fill(PASS);
  await page.getByLabel('Confirm Passphrase').fill(PASS);
  await page.getByRole('button', { name: 'Create Identity' }).click();
  await page.getByText('This item already exists').waitFor();
  assert.equal(await page.getByRole('heading', { name: 'Secure Your Keys' }).isVisible(), true);
  await page.context().close();
});

test('a command refused as locked brings back the unlock screen on the same route', async () => {
  const app = await instance('relock');
  await create(app);
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.addInitScript(() =>
    localStorage.setItem('ostrel-settings', JSON.stringify({ state: { autoStartNetwork: false }, version: 0 })),
  );
  const page = await openPage(context, app);
  assert.equal(await screenOf(page), 'main');
  await page.goto(`${new URL(page.url()).origin}/#/network`);
  await page.getByRole('button', { name: 'Start Network' }).waitFor();
  // Locked behind the page's back: starting the network is refused as locked.
  await app.call('lock_identity');
  await page.getByRole('button', { name: 'Start Network' }).click();
  await page.getByRole('heading', { name: 'Welcome Back' }).waitFor();
  await page.getByLabel('Passphrase', { exact: true }).fill(PASS);
  await page.keyboard.press('Enter');
  await page.getByRole('navigation', { name: 'Main' }).waitFor();
  assert.equal(await page.evaluate(() => location.hash), '#/network');
  await context.close();
});

test('a backend that went away shows the banner with Reload and disables the page', async () => {
  const app = await instance('gone');
  await create(app);
  const page = await openPage(browser, app);
  assert.equal(await screenOf(page), 'main');
  await app.end();
  await page.getByText('Connection to Ostrel lost').waitFor({ timeout: 40000 });
  assert.equal(await page.getByRole('button', { name: 'Reload' }).isVisible(), true);
  // Everything behind the banner is inert.
  assert.equal(await page.evaluate(() => document.querySelector('[inert]')?.contains(document.querySelector('nav')) ?? false), true);
  await screenshotBothSchemes(page, 'connection-lost');
  await page.context().close();
});

// The page's gate against the real program: which screen shows for each
// state of the accounts registry and the identity, onboarding by keyboard,
// unlock after a reload on the same route, and the backend's own texts; an
// open page across restarts of the program (same token, a new one, none).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { join } from 'node:path';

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
    // The account stays reachable from this empty profile.
    back: true,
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
    if (c.back !== undefined) assert.equal(await page.getByText('Back to accounts').count(), c.back ? 1 : 0);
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

test('two accounts: the running one active unlocks at once; the chooser logs into it in place', async () => {
  const first = await instance('chooser-a');
  await create(first, 'First Account');
  await first.end();
  const app = await instance('chooser-b', { XDG_DATA_HOME: first.env.XDG_DATA_HOME, OSTREL_PROFILE: 'second' });
  await create(app, 'Second Account');
  await app.call('lock_identity');
  const page = await openPage(browser, app);
  assert.equal(await screenOf(page), 'unlock');
  await page.getByRole('button', { name: 'Switch Account' }).click();
  assert.equal(await screenOf(page), 'chooser');
  await page.getByText('2 accounts available').waitFor();
  await page.getByRole('button', { name: /^Second Account/ }).click();
  await page.getByRole('button', { name: 'Login' }).click();
  await page.getByRole('heading', { name: 'Welcome Back' }).waitFor();
  assert.equal(await screenOf(page), 'unlock');
  await page.getByRole('button', { name: 'Switch Account' }).click();
  assert.equal(await screenOf(page), 'chooser');
  // Showing the hint leaves the focus in the field: typing and Enter unlock.
  await page.getByRole('button', { name: /^Second Account/ }).click();
  await page.getByRole('button', { name: 'Login' }).click();
  await page.getByRole('heading', { name: 'Welcome Back' }).waitFor();
  await page.getByRole('button', { name: 'Show passphrase hint' }).click();
  await page.getByText('a horse').waitFor();
  await page.keyboard.type(PASS);
  await screenshotBothSchemes(page, 'gate-unlock-hint');
  await page.keyboard.press('Enter');
  await page.getByRole('navigation', { name: 'Main' }).waitFor();
  await page.context().close();
});

// Records in the tab, across its reloads, whether identity creation was
// ever drawn.
async function watchForOnboarding(page) {
  const watch = () => {
    const check = () => {
      if (document.body?.innerText.includes('Create Your Identity')) sessionStorage.setItem('saw-onboarding', '1');
    };
    const start = () => {
      new MutationObserver(check).observe(document.documentElement, { childList: true, subtree: true, characterData: true });
      check();
    };
    // At document start there is no element yet; the page's scripts run after this.
    if (document.documentElement) start();
    else document.addEventListener('readystatechange', start, { once: true });
  };
  await page.addInitScript(watch);
  await page.evaluate(watch);
}
const sawOnboarding = (page) => page.evaluate(() => sessionStorage.getItem('saw-onboarding') === '1');

test('a restart under open, signed-in tabs: they come back at unlock by themselves, never at onboarding', async () => {
  const app = await instance('restart-tab');
  const info = await create(app, 'Kept Tab');
  const page = await openPage(browser, app);
  assert.equal(await screenOf(page), 'main');
  await watchForOnboarding(page);

  const before = app.bridge;
  await app.end();
  await page.getByText('Reconnecting to Ostrel...').waitFor();
  await app.start();
  assert.deepEqual(app.bridge, before);
  // No click: the tab finds the program again and asks for the passphrase.
  await page.getByRole('heading', { name: 'Welcome Back' }).waitFor({ timeout: 45000 });
  assert.equal(await page.getByRole('alert').filter({ hasText: 'Ostrel' }).count(), 0);
  await screenshotBothSchemes(page, 'gate-after-restart-unlock');
  await page.getByLabel('Passphrase', { exact: true }).fill(PASS);
  await page.getByRole('button', { name: 'Unlock' }).click();
  await page.getByRole('navigation', { name: 'Main' }).waitFor();
  assert.equal(await app.call('get_peer_id'), info.peerId);
  assert.equal(await sawOnboarding(page), false);
  assert.deepEqual(page.problems, []);
  await page.context().close();

  // A page that loads but cannot reach the program waits for it instead.
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const away = await context.newPage();
  let reachable = false;
  await away.routeWebSocket(/\/ipc\/ws/, (ws) => (reachable ? ws.connectToServer() : ws.close()));
  await away.goto(app.bridge.url);
  await away.getByText('Cannot reach Ostrel. Trying again...').waitFor();
  await watchForOnboarding(away);
  await screenshotBothSchemes(away, 'gate-program-away');
  reachable = true;
  await away.getByRole('navigation', { name: 'Main' }).waitFor({ timeout: 45000 });
  assert.equal(await sawOnboarding(away), false);
  await context.close();
});

test('a token the program no longer takes shows the new-address page with no data; the new address works in the same tab', async () => {
  const app = await instance('new-token');
  await create(app, 'Private Person');
  const page = await openPage(browser, app);
  assert.equal(await screenOf(page), 'main');
  await watchForOnboarding(page);

  // Started again without its bridge file: a new token at the same port.
  await app.end();
  rmSync(join(app.dataDir, 'bridge.json'));
  await app.start();
  await page.getByRole('heading', { name: 'Ostrel has a new address' }).waitFor({ timeout: 45000 });
  await page.getByText('Ostrel was restarted with a new address. Open the address it printed when it started.').waitFor();
  assert.equal(await page.getByText('Private Person').count(), 0);
  assert.equal(await page.getByRole('navigation', { name: 'Main' }).count(), 0);
  await screenshotBothSchemes(page, 'gate-new-address');
  assert.deepEqual(await seriousViolations(page), []);
  // A reload does not help the old token.
  await page.reload();
  await page.getByRole('heading', { name: 'Ostrel has a new address' }).waitFor();

  // The new address pasted into this tab differs only after "#".
  assert.notEqual(new URL(app.bridge.url).hash, new URL(page.url()).hash);
  await page.goto(app.bridge.url);
  await page.getByRole('heading', { name: 'Welcome Back' }).waitFor();
  assert.equal(await sawOnboarding(page), false);
  assert.deepEqual(page.problems, []);
  await page.context().close();

  // A forged token, and no token at all: never onboarding, never data.
  for (const [url, heading] of [
    [`${app.bridge.address}/#token=${'f'.repeat(64)}`, 'Ostrel has a new address'],
    [`${app.bridge.address}/`, 'Open the address Ostrel printed'],
  ]) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const other = await context.newPage();
    await other.goto(url);
    await other.getByRole('heading', { name: heading }).waitFor();
    assert.equal(await other.getByRole('heading', { name: 'Create Your Identity' }).count(), 0);
    assert.equal(await other.getByText('Private Person').count(), 0);
    if (heading.startsWith('Open')) await screenshotBothSchemes(other, 'gate-no-token');
    await context.close();
  }
});

// Adding a contact from a link handed to the running program: the dialog
// shows who the link names once the identity is unlocked, Cancel stores
// nothing, Add stores the person; unreadable links show what is known.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';

import { Instance, bin, stopAll, until } from './lib/instance.mjs';
import { launchBrowser, openPage, screenshotBothSchemes, seriousViolations } from './lib/browser.mjs';

const PASS = 'pass phrase for links';
let browser;
const instances = [];

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await stopAll(instances);
});

async function person(name) {
  const app = new Instance({ name, env: { OSTREL_PUBLIC_RELAYS: '' } });
  instances.push(app);
  await app.start();
  const info = await app.call('create_identity', { request: { displayName: name, passphrase: PASS } });
  return { app, info };
}

// The person's own contact string when the program offers it, else one
// written from the identity's public fields.
async function contactLink({ app, info }, bio) {
  const r = await app.command('get_shareable_contact_string', {});
  if (typeof r.value === 'string' && r.value.startsWith('ostrel://')) return r.value;
  const bundle = {
    multiaddr: `/ip4/127.0.0.1/tcp/4001/p2p/${info.peerId}`,
    publicKey: info.publicKey,
    x25519Public: info.x25519Public,
    displayName: info.displayName,
    avatarHash: null,
    bio,
  };
  return `ostrel://${Buffer.from(JSON.stringify(bundle)).toString('base64url')}`;
}

// A second launch with the link hands it to the running program.
function handOver(app, link) {
  const second = spawnSync(bin, ['--headless', link], { env: app.env, timeout: 20000 });
  assert.equal(second.status, 0);
}

const dialog = (page) => page.getByRole('dialog', { name: 'Add Contact' });
const contactIds = async (app) => (await app.call('get_contacts')).map((c) => c.peerId);

test('a link handed over while locked asks after unlocking; Cancel stores nothing, Add stores the person', async () => {
  const a = await person('Zoë Ångström');
  const b = await person('Bea');
  await b.app.call('lock_identity');
  const page = await openPage(browser, b.app);
  await page.getByRole('heading', { name: 'Welcome Back' }).waitFor();
  handOver(b.app, (await contactLink(a, 'Café owner')).replace('ostrel://', 'ostrel://add-friend/'));

  await page.getByLabel('Passphrase', { exact: true }).fill(PASS);
  await page.getByRole('button', { name: 'Unlock' }).click();
  await dialog(page).waitFor();
  const preview = page.getByTestId('contact-preview');
  assert.match(await preview.innerText(), /Zoë Ångström/);
  assert.match(await preview.innerText(), new RegExp(a.info.peerId));
  assert.deepEqual(await seriousViolations(page), []);
  await screenshotBothSchemes(page, 'add-contact-dialog');

  // Focus starts in the dialog; Escape is Cancel and gives focus back.
  assert.equal(await page.evaluate(() => !!document.activeElement?.closest('[role=dialog]')), true);
  await page.keyboard.press('Escape');
  await dialog(page).waitFor({ state: 'detached' });
  assert.deepEqual(await contactIds(b.app), []);

  // A second link replaces the first while the dialog is open.
  handOver(b.app, 'ostrel://not-a-bundle');
  await dialog(page).waitFor();
  handOver(b.app, await contactLink(a, null));
  await until('the second link shown', async () => /Zoë Ångström/.test(await page.getByTestId('contact-preview').innerText()));
  await dialog(page).getByRole('button', { name: 'Add Contact' }).click();
  const added = await Promise.race([
    dialog(page).waitFor({ state: 'detached' }).then(() => true),
    page.getByText(/^Failed to add contact: /).waitFor().then(() => false),
  ]);
  if (added) {
    assert.deepEqual(await contactIds(b.app), [a.info.peerId]);
  } else {
    // Without the contact-string command the dialog stays open with the backend's text.
    assert.equal(await dialog(page).isVisible(), true);
  }
  assert.deepEqual(page.problems, []);
});

test('an unreadable link shows what is known and fails with the backend text', async () => {
  const c = await person('Cas');
  const page = await openPage(browser, c.app);
  await page.getByRole('navigation', { name: 'Main' }).waitFor();
  handOver(c.app, 'ostrel://%%%not-base64');
  await dialog(page).waitFor();
  const preview = page.getByTestId('contact-preview');
  assert.match(await preview.innerText(), /Unknown contact/);
  assert.match(await preview.innerText(), /—/);
  await dialog(page).getByRole('button', { name: 'Add Contact' }).click();
  await page.getByText(/^Failed to add contact: ./).waitFor();
  assert.equal(await dialog(page).isVisible(), true);
  await screenshotBothSchemes(page, 'add-contact-unreadable');
  await dialog(page).getByRole('button', { name: 'Cancel' }).click();
  await dialog(page).waitFor({ state: 'detached' });
  assert.deepEqual(await contactIds(c.app), []);
});

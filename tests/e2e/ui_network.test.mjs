// The network view in the real page against instances of the program and a
// js-libp2p circuit relay on loopback: start and stop, a dial by address that
// the other side's status line shows, the relay connection with its toast
// and address, and failures in the view's words.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { Instance, stopAll } from './lib/instance.mjs';
import { startRelay as startRelayServer, tcpAddressOf } from './lib/relay.mjs';
import { launchBrowser, openPage, screenshotBothSchemes, seriousViolations } from './lib/browser.mjs';

let browser;
const instances = [];
const relays = [];

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  try {
    await stopAll(instances);
  } finally {
    for (const r of relays) await r.stop();
  }
});

async function startRelay() {
  const node = await startRelayServer();
  relays.push(node);
  return tcpAddressOf(node);
}

async function person(name, relay = '') {
  const app = new Instance({ name, env: { OSTREL_PUBLIC_RELAYS: relay } });
  instances.push(app);
  await app.start();
  const info = await app.call('create_identity', { request: { displayName: name, passphrase: `pass phrase ${name}` } });
  return { app, info };
}


async function networkPage(app) {
  const page = await openPage(browser, app);
  await page.getByRole('navigation', { name: 'Main' }).waitFor();
  await page.goto(`${new URL(page.url()).origin}/#/network`);
  await page.getByRole('heading', { name: 'Network', exact: true }).waitFor();
  return page;
}

const status = (page) => page.getByTestId('network-status');
const addSection = (page) => page.getByRole('region', { name: 'Add a Contact' });

// The status line reads the backend's count of connected peers: "1 peer
// connected" with only the two instances; other programs on this machine
// found by mDNS add to both.
async function statusMatchesBackend(page, app) {
  for (let i = 0; i < 100; i++) {
    const n = (await app.call('get_network_stats')).connectedPeers;
    const want = n > 0 ? `${n} peer${n === 1 ? '' : 's'} connected` : 'No peers found';
    if ((await status(page).textContent()).trim() === want) return n;
    await page.waitForTimeout(200);
  }
  throw new Error('the status line never matched the backend');
}

test('B dials A by its address and both status lines count the connection; failures read in the view\'s words', async () => {
  const a = await person('Alpha');
  const b = await person('Bravo');
  const pageA = await networkPage(a.app);
  const pageB = await networkPage(b.app);

  // Auto-start ran on both; the stopped state is shown after a stop.
  await pageA.getByRole('button', { name: 'Stop Network' }).waitFor();
  await pageB.getByRole('button', { name: 'Stop Network' }).click();
  await pageB.getByRole('button', { name: 'Start Network' }).waitFor();
  await pageB.getByText('Network is offline').waitFor();
  assert.equal(await pageB.getByRole('button', { name: 'Connect to Ostrel Relay' }).isDisabled(), true);
  await screenshotBothSchemes(pageB, 'network-stopped');
  assert.deepEqual(await seriousViolations(pageB), []);
  await pageB.getByRole('button', { name: 'Start Network' }).click();
  await pageB.getByRole('button', { name: 'Stop Network' }).waitFor();
  await pageB.getByText('NAT Status').waitFor();

  // Refused in the view before any command.
  const field = pageB.getByLabel('Contact link or address');
  await field.fill('not an address');
  await addSection(pageB).getByRole('button', { name: 'Add Contact' }).click();
  await pageB.getByText('Invalid address format. Use a ostrel:// link or multiaddress with /p2p/').waitFor();

  const addrs = await a.app.call('get_listening_addresses');
  const tcp = addrs.find((x) => x.startsWith('/ip4/127.0.0.1/tcp/')) ?? addrs.find((x) => x.includes('/tcp/'));
  const dial = tcp.includes('/p2p/') ? tcp : `${tcp}/p2p/${a.info.peerId}`;
  await field.fill(dial);
  await field.press('Enter');
  await pageB.getByText('Connection initiated!').waitFor();
  await pageA.getByRole('tab', { name: /Connected/ }).click();
  await pageA.getByTitle(b.info.peerId, { exact: true }).waitFor({ timeout: 30000 });
  assert.ok((await statusMatchesBackend(pageA, a.app)) >= 1);
  assert.ok((await statusMatchesBackend(pageB, b.app)) >= 1);
  await screenshotBothSchemes(pageA, 'network-running-peer');
  assert.deepEqual(await seriousViolations(pageA), []);

  // A connected peer is asked for its identity: the view shows the request,
  // or the backend's failure after the Part's lead-in.
  const rowB = pageA.getByRole('listitem').filter({ has: pageA.getByTitle(b.info.peerId, { exact: true }) });
  await rowB.getByRole('button', { name: 'Add Contact' }).click();
  const asked = pageA.getByText(/^(Requesting identity from |Failed to add contact: )/);
  await asked.waitFor();
  assert.match(await asked.textContent(), /^(Requesting identity from \w+ \w+\.\.\.|Failed to add contact: [A-Z].+)$/);

  // A contact shows under its name in both tabs and can be removed.
  const bytes = (b64) => [...Buffer.from(b64, 'base64')];
  await a.app.call('add_contact', {
    peerId: b.info.peerId,
    publicKey: bytes(b.info.publicKey),
    x25519Public: bytes(b.info.x25519Public),
    displayName: 'Bravo',
    avatarHash: null,
    bio: 'Second instance',
  });
  await pageA.getByRole('link', { name: /^Settings$/ }).click();
  await pageA.getByRole('link', { name: /Network/ }).click();
  await pageA.getByRole('tab', { name: /Connected/ }).click();
  await pageA.getByRole('button', { name: 'Message' }).waitFor();
  await pageA.getByRole('tab', { name: /Contacts/ }).click();
  await pageA.getByText('Second instance').waitFor();
  await pageA.getByRole('button', { name: 'Remove Bravo' }).click();
  await pageA.getByText('Removed Bravo from contacts').waitFor();
  await pageA.getByText('No contacts yet').waitFor();
  assert.deepEqual(await a.app.call('get_active_contacts'), []);

  // The network stopped behind the view's back: the dial's failure is worded
  // by the view, not as an internal state.
  await b.app.call('stop_network');
  await field.fill(dial);
  await addSection(pageB).getByRole('button', { name: 'Add Contact' }).click();
  await pageB.getByText('Failed: The network is not running. Start the network first.').waitFor();
  assert.deepEqual(pageA.problems, []);
  assert.deepEqual(pageB.problems, []);
});

test('a loopback relay gives "Connected to Ostrel relay", its address and a contact link', async () => {
  const relay = await startRelay();
  const a = await person('Relayed A', relay);
  const page = await networkPage(a.app);
  await page.getByText('Connected to Ostrel relay').first().waitFor({ timeout: 40000 });
  await page.getByText('Connected to Ostrel Relay', { exact: true }).waitFor();

  const link = page.getByTestId('contact-link');
  await link.waitFor({ timeout: 20000 });
  assert.match(await link.textContent(), /^ostrel:\/\//);
  // Its own link, or one cut short, is refused with the program's reason.
  const own = await link.textContent();
  for (const [text, answer] of [
    [own, 'Failed: Cannot add self as contact'],
    [own.slice(0, 40), 'Failed: Invalid contact data: the link is cut short or damaged; copy it again whole'],
  ]) {
    await page.getByLabel('Contact link or address').fill(text);
    await addSection(page).getByRole('button', { name: 'Add Contact' }).click();
    await page.getByText(answer).first().waitFor();
  }
  assert.equal(await page.getByText(/check your input/).count(), 0);
  assert.deepEqual(await a.app.call('get_active_contacts'), []);
  const b = await person('Relayed B', relay);
  const pageB = await networkPage(b.app);
  await pageB.getByText('Connected to Ostrel relay').first().waitFor({ timeout: 40000 });
  await pageB.getByLabel('Contact link or address').fill(await link.textContent());
  await addSection(pageB).getByRole('button', { name: 'Add Contact' }).click();
  await pageB.getByText('Contact added successfully!').waitFor({ timeout: 30000 });
  await pageB.getByRole('tab', { name: /Contacts/ }).click();
  await pageB.getByText('Relayed A').first().waitFor();
  await screenshotBothSchemes(page, 'network-relay');
  assert.deepEqual(await seriousViolations(page), []);
  assert.deepEqual(page.problems, []);
});

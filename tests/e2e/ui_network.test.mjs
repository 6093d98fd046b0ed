// The network view in the real page against instances of the program and a
// js-libp2p circuit relay on loopback: start and stop, a dial by address that
// the other side's status line shows, the relay connection with its toast
// and address, failures in the view's words (a mistyped relay address in one
// line under its field), what the view and the lost-connection bar show
// while the program is gone, and the local discovery switch (two programs and the
// browser in a network namespace of their own, whose loopback carries
// multicast, so only they find each other).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';

import { Instance, stopAll, until } from './lib/instance.mjs';
import { startRelay as startRelayServer, tcpAddressOf } from './lib/relay.mjs';
import { launchBrowser, openPage, screenshotBothSchemes, seriousViolations } from './lib/browser.mjs';

let browser;
const browsers = [];
const instances = [];
const relays = [];
const namespaces = [];
// The two relayed people of one test, for the next.
let relayed;

function ip(...args) {
  const r = spawnSync('ip', args, { encoding: 'utf8' });
  if (r.error) return r.error.code === 'ENOENT' ? 'ip(8) is not installed' : r.error.message;
  return r.status === 0 ? null : (r.stderr || `ip ${args.join(' ')} failed`).trim();
}

function removeNamespaces() {
  for (const ns of namespaces.splice(0)) ip('netns', 'del', ns);
}
process.on('exit', removeNamespaces);

// A network namespace whose loopback is up and carries multicast; answers
// its name, or why none can be made (needs root and ip(8)).
function loopbackNamespace() {
  if (process.getuid && process.getuid() !== 0) return { cannot: 'network namespaces need root' };
  const ns = `ostrel-e2e-uinet-${process.pid}`;
  const failed = ip('netns', 'add', ns);
  if (failed) return { cannot: `cannot create a network namespace: ${failed}` };
  namespaces.push(ns);
  for (const args of [['link', 'set', 'lo', 'up'], ['link', 'set', 'lo', 'multicast', 'on']]) {
    const failedStep = ip('-n', ns, ...args);
    if (failedStep) return { cannot: `cannot set up the namespace: ${failedStep}` };
  }
  return { ns };
}
const lan = loopbackNamespace();
if (lan.cannot) removeNamespaces();

before(async () => {
  browser = await launchBrowser();
  browsers.push(browser);
});

after(async () => {
  for (const b of browsers) await b.close();
  try {
    await stopAll(instances);
  } finally {
    for (const r of relays) await r.stop();
    removeNamespaces();
  }
});

async function startRelay() {
  const node = await startRelayServer();
  relays.push(node);
  return tcpAddressOf(node);
}

async function person(name, relay = '', prefix = []) {
  const app = new Instance({ name, env: { OSTREL_PUBLIC_RELAYS: relay }, prefix });
  instances.push(app);
  await app.start();
  const info = await app.call('create_identity', { request: { displayName: name, passphrase: `pass phrase ${name}` } });
  return { app, info };
}


async function networkPage(app, owner = browser) {
  const page = await openPage(owner, app);
  await page.getByRole('navigation', { name: 'Main' }).waitFor();
  await page.goto(`${new URL(page.url()).origin}/#/network`);
  await page.getByRole('heading', { name: 'Network', exact: true }).waitFor();
  return page;
}

const status = (page) => page.getByTestId('network-status');
const peersTile = (page) => page.getByRole('region', { name: 'Statistics' }).getByTestId('peers-count');
const discoverySwitch = (page) => page.getByRole('switch', { name: 'Local network discovery' });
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

  // A mistyped relay address: one plain line under the field, no toast, no
  // banner; the working relay stays shown; the line goes when the text
  // changes or the view is left.
  const relayField = page.getByLabel('Relay address', { exact: true });
  const relayError = page.locator('#relay-error');
  const connectRelay = page.getByRole('region', { name: 'Ostrel Relay' }).getByRole('button', { name: 'Connect', exact: true });
  for (const [text, line] of [
    ['/ip4/127.0.0.1/tcp/notaport/p2p/12D3KooWbad', 'This is not a relay address. A relay address looks like /ip4/203.0.113.7/tcp/4001/p2p/12D3KooW...'],
    ['/ip4/127.0.0.1/tcp/4001', 'This address does not name the relay: it must end with /p2p/ and the relay\'s peer ID, as in /ip4/203.0.113.7/tcp/4001/p2p/12D3KooW...'],
  ]) {
    await relayField.fill(text);
    await connectRelay.click();
    await until('the line under the relay field', async () => (await relayError.count()) === 1 && (await relayError.textContent()) === line);
  }
  await relayField.fill('/ip4/127.0.0.1/tcp/notaport/p2p/12D3KooWbad');
  await relayField.press('Enter');
  await relayError.getByText('This is not a relay address').waitFor();
  assert.equal(await relayField.getAttribute('aria-invalid'), 'true');
  await page.waitForTimeout(500); // a toast or banner would show by now
  assert.equal(await page.getByText(/multiaddr|check your input|Failed to connect to relay/i).count(), 0);
  assert.equal(await page.getByRole('alert').count(), 1);
  await page.getByText('Connected to Ostrel Relay', { exact: true }).waitFor();
  await screenshotBothSchemes(page, 'network-relay-field-error');
  assert.deepEqual(await seriousViolations(page), []);
  await relayField.press('End');
  await relayField.press('Backspace');
  await relayError.waitFor({ state: 'detached' });
  await relayField.press('Enter');
  await relayError.waitFor();
  await page.getByRole('link', { name: /^Messages/ }).click();
  await page.getByRole('link', { name: /^Network/ }).click();
  await page.getByText('Connected to Ostrel Relay', { exact: true }).waitFor();
  assert.equal(await relayError.count(), 0);
  assert.equal(await page.getByText(/This is not a relay address|check your input/).count(), 0);

  const b = await person('Relayed B', relay);
  const pageB = await networkPage(b.app);
  await pageB.getByText('Connected to Ostrel relay').first().waitFor({ timeout: 40000 });
  await pageB.getByLabel('Contact link or address').fill(await link.textContent());
  await addSection(pageB).getByRole('button', { name: 'Add Contact' }).click();
  await pageB.getByText('Contact added successfully!').waitFor({ timeout: 30000 });
  await pageB.getByRole('tab', { name: /Contacts/ }).click();
  await pageB.getByText('Relayed A').first().waitFor();

  // The Peers tile counts people as the status line does: the relay, which
  // the program's own count includes, is not one of them.
  for (const [p, app] of [[page, a.app], [pageB, b.app]]) {
    await until('the Peers tile, the status line and the program agree', async () => {
      const stats = await app.call('get_network_stats');
      const relayIds = stats.relayAddresses.map((x) => x.split('/p2p-circuit')[0].split('/p2p/').pop());
      const people = (await app.call('get_connected_peers')).filter((x) => !relayIds.includes(x.peerId)).length;
      const tile = Number(await peersTile(p).textContent());
      const line = (await status(p).textContent()).trim();
      return tile === people && people >= 1 && stats.connectedPeers === people + 1 && line === `${people} peer${people === 1 ? '' : 's'} connected`;
    });
  }
  await screenshotBothSchemes(page, 'network-relay');
  assert.deepEqual(await seriousViolations(page), []);
  assert.deepEqual(page.problems, []);
  relayed = { a, b, pageB };
});

test('while the program is gone the view, the status line and the contact dots claim nothing; its return shows the truth', async () => {
  assert.ok(relayed, 'needs the relayed pair of the test before');
  const { a, b, pageB: page } = relayed;
  const dot = (p) => p.getByTestId('chat-entry').filter({ hasText: 'Relayed A' }).getByTitle('Connected');
  await page.getByRole('link', { name: /^Messages/ }).click();
  await dot(page).waitFor({ timeout: 30000 });
  await page.getByRole('link', { name: /^Network/ }).click();
  await page.getByText('Connected to Ostrel Relay', { exact: true }).waitFor();
  await page.getByRole('button', { name: 'Stop Network' }).waitFor();

  const { port } = new URL(b.app.bridge.address);
  const { token } = b.app.bridge;
  await b.app.crash();
  const banner = page.getByRole('alert').filter({ hasText: /Reconnecting to Ostrel|Connection to Ostrel lost/ });
  await banner.waitFor({ timeout: 20000 });
  const start = page.getByRole('button', { name: 'Start Network' });
  await start.waitFor();
  assert.equal(await start.isDisabled(), true);
  assert.equal(await page.getByText('Connected to Ostrel Relay', { exact: true }).count(), 0);
  assert.equal(await page.getByRole('region', { name: 'Statistics' }).count(), 0);
  await page.getByText('Network is offline').waitFor();
  assert.equal((await status(page).textContent()).trim(), 'Network offline');
  await screenshotBothSchemes(page, 'network-program-gone');
  await page.getByRole('link', { name: /^Messages/ }).click();
  await page.getByTestId('chat-entry').filter({ hasText: 'Relayed A' }).waitFor();
  assert.equal(await dot(page).count(), 0);

  // Lost for good: the screen behind the bar looks disabled, and "Try again"
  // asks the program first, so the tab stays on the page and says so.
  const lost = page.getByRole('alert').filter({ hasText: /^Connection to Ostrel lost\./ });
  await lost.waitFor({ timeout: 60000 });
  // One line says it: the list behind adds no failure of its own.
  assert.equal(await page.getByText(/Connection to Ostrel lost/).count(), 1);
  const screen = page.getByTestId('app-screen');
  await until('the screen looks disabled', async () => Number(await screen.evaluate((el) => getComputedStyle(el).opacity)) < 0.75);
  assert.equal(await screen.evaluate((el) => el.inert), true);
  const address = page.url();
  await lost.getByRole('button', { name: 'Try again' }).click();
  await lost.getByText('Ostrel is still not answering; this page keeps trying.').waitFor();
  assert.equal(page.url(), address);
  assert.equal(await page.getByRole('link', { name: /^Messages/ }).count(), 1);
  await screenshotBothSchemes(page, 'connection-lost-still-unreachable');

  // Back at the same address with the same token, as after its own restart:
  // the page reconnects by itself and reads everything again.
  b.app.env.OSTREL_BRIDGE_RESUME = `${port} ${token}`;
  try {
    await b.app.start();
  } finally {
    delete b.app.env.OSTREL_BRIDGE_RESUME;
  }
  await banner.waitFor({ state: 'detached', timeout: 30000 });
  assert.equal(page.url(), address);
  await page.getByRole('heading', { name: 'Welcome Back' }).waitFor();
  assert.equal(await screen.evaluate((el) => el.inert), false);
  await page.getByLabel('Passphrase', { exact: true }).fill('pass phrase Relayed B');
  await page.keyboard.press('Enter');
  await page.getByRole('navigation', { name: 'Main' }).waitFor();
  await page.getByRole('link', { name: /^Network/ }).click();
  await page.getByRole('button', { name: 'Stop Network' }).waitFor({ timeout: 30000 });
  await page.getByText('Connected to Ostrel Relay', { exact: true }).waitFor({ timeout: 40000 });
  assert.equal(await b.app.call('is_network_running'), true);
  await page.getByRole('link', { name: /^Messages/ }).click();
  await dot(page).waitFor({ timeout: 30000 });
  assert.ok((await b.app.call('get_connected_peers')).some((p) => p.peerId === a.info.peerId));
  assert.deepEqual(page.problems, []);
});

test('local discovery: on, the program next door is found; off, the next start neither finds nor is found; the program keeps it', { skip: lan.cannot ?? false }, async () => {
  const prefix = ['ip', 'netns', 'exec', lan.ns];
  const lanBrowser = await launchBrowser({ prefix });
  browsers.push(lanBrowser);
  const a = await person('Lan A', '', prefix);
  const b = await person('Lan B', '', prefix);
  await b.app.call('start_network');
  const page = await networkPage(a.app, lanBrowser);
  const discovery = discoverySwitch(page);
  const connectedTo = async (app, other) => (await app.call('get_connected_peers')).some((p) => p.peerId === other.info.peerId);

  // On by default, as the program says; the page offers it.
  await until('the switch shows the program\'s setting', () => discovery.isEnabled());
  assert.equal(await discovery.getAttribute('aria-checked'), 'true');
  assert.equal(await page.getByText(/Coming soon/).count(), 0);
  await page.getByRole('tab', { name: /Connected/ }).click();
  await page.getByTitle(b.info.peerId, { exact: true }).waitFor({ timeout: 30000 });
  await screenshotBothSchemes(page, 'network-discovery-on');

  // Off, kept by the program; the next start of A's network neither looks
  // nor answers, and B starting afresh (it asks at once, and A, looking,
  // would have found it within a second) finds nothing of A.
  await discovery.click();
  await until('the program keeps it off', async () => (await a.app.call('get_local_discovery')) === false);
  // The switch turns once the program's answer reaches the page.
  await until('the switch reads off', async () => (await discovery.getAttribute('aria-checked')) === 'false');
  await page.getByRole('button', { name: 'Stop Network' }).click();
  await page.getByRole('button', { name: 'Start Network' }).click();
  await page.getByRole('button', { name: 'Stop Network' }).waitFor();
  const seenByA = a.app.events.length;
  const fromB = b.app.events.length;
  await b.app.call('stop_network');
  await b.app.call('start_network');
  await b.app.waitForEvent((e) => e.type === 'listening_on', 'B listening again', { from: fromB });
  await page.waitForTimeout(3000); // nothing to wait for: this is the time in which discovery would have happened
  const discovered = (app, from, other) =>
    app.events.slice(from).some((m) => m.event === 'ostrel:network' && m.payload.type === 'peer_discovered' && m.payload.peer_id === other.info.peerId);
  assert.equal(discovered(a.app, seenByA, b), false);
  assert.equal(discovered(b.app, fromB, a), false);
  assert.equal(await connectedTo(a.app, b), false);
  assert.equal(await connectedTo(b.app, a), false);
  await page.getByText('No connected peers').waitFor();

  // A restart keeps it; a browser that never saw the switch shows the program's setting.
  await page.context().close();
  await a.app.end();
  await a.app.start();
  assert.equal(await a.app.call('get_local_discovery'), false);
  const fresh = await openPage(lanBrowser, a.app);
  await fresh.getByLabel('Passphrase', { exact: true }).fill('pass phrase Lan A');
  await fresh.keyboard.press('Enter');
  await fresh.getByRole('navigation', { name: 'Main' }).waitFor();
  await fresh.goto(`${new URL(fresh.url()).origin}/#/network`);
  const again = discoverySwitch(fresh);
  await until('the switch shows the program\'s setting', () => again.isEnabled());
  assert.equal(await again.getAttribute('aria-checked'), 'false');
  await fresh.getByRole('button', { name: 'Stop Network' }).waitFor();
  await screenshotBothSchemes(fresh, 'network-discovery-off');
  assert.deepEqual(await seriousViolations(fresh), []);
  assert.equal(await connectedTo(a.app, b), false);
  assert.deepEqual(fresh.problems, []);
});

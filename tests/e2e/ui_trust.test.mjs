// What the page tells a person, against instances of the program and a
// js-libp2p circuit relay on loopback: the network view and status line read
// after a reload while messages arrive, the unread count on every view, an
// archived chat that comes back, a relay that is never offered as a person,
// a name change that reaches the contact, a passphrase hint that would give
// the passphrase away, and the keys the shortcuts dialog lists.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { Instance, stopAll, until } from './lib/instance.mjs';
import { befriend, loopbackAddress } from './lib/chat.mjs';
import { startRelay, tcpAddressOf } from './lib/relay.mjs';
import { launchBrowser, openPage, screenshotBothSchemes, seriousViolations } from './lib/browser.mjs';
import { png } from './lib/media.mjs';

let browser;
let relay;
let relayAddress;
const instances = [];

before(async () => {
  browser = await launchBrowser();
  relay = await startRelay();
  relayAddress = tcpAddressOf(relay);
});

after(async () => {
  await browser?.close();
  try {
    await stopAll(instances);
  } finally {
    await relay?.stop();
  }
});

const PASS = (name) => `pass phrase ${name}`;

async function person(name, { identity = true } = {}) {
  const app = new Instance({ name, env: { OSTREL_PUBLIC_RELAYS: relayAddress } });
  instances.push(app);
  await app.start();
  const info = identity ? await app.call('create_identity', { request: { displayName: name, passphrase: PASS(name) } }) : null;
  return { app, info };
}

// Two contacts with chat grants, B connected to A directly; both networks
// run and hold a relay reservation.
async function friends(nameA, nameB) {
  const a = await person(nameA);
  const b = await person(nameB);
  await befriend(a.app, b.info);
  await befriend(b.app, a.info);
  for (const p of [a, b]) {
    await p.app.call('start_network');
    await p.app.call('connect_to_public_relays');
  }
  for (const p of [a, b]) {
    await until('a relay reservation', async () => (await p.app.call('get_network_stats')).relayAddresses.length > 0, 40000);
  }
  await b.app.call('connect_to_peer', { multiaddr: await loopbackAddress(a.app) });
  await until('B connected to A', async () => (await b.app.call('get_connected_peers')).some((p) => p.peerId === a.info.peerId));
  return { a, b };
}

async function mainPage(app, route = '/chat') {
  const page = await openPage(browser, app);
  await page.getByRole('navigation', { name: 'Main' }).waitFor();
  await page.goto(`${new URL(page.url()).origin}/#${route}`);
  return page;
}

const status = (page) => page.getByTestId('network-status');
const navUnread = (page) => page.getByRole('navigation', { name: 'Main' }).getByTestId('nav-unread');

// The status line's text for the people (not relays) the program holds.
async function expectedStatus(app) {
  const [peers, stats] = await Promise.all([app.call('get_connected_peers'), app.call('get_network_stats')]);
  const relays = new Set(stats.relayAddresses.map((a) => a.split('/p2p-circuit')[0].split('/p2p/').pop()));
  const n = peers.filter((p) => !relays.has(p.peerId)).length;
  return n > 0 ? `${n} peer${n === 1 ? '' : 's'} connected` : 'No peers found';
}

async function statusMatches(page, app) {
  return until('the status line to match the program', async () => {
    const want = await expectedStatus(app);
    return (await status(page).textContent()).trim() === want ? want : null;
  });
}

test('after a reload the network view, status line and unread count read the program while messages arrive', async () => {
  const { a, b } = await friends('Ann Page', 'Ben Ross');
  const page = await mainPage(b.app, '/network');
  await page.getByText('Connected to Ostrel Relay', { exact: true }).waitFor({ timeout: 30000 });
  // A is counted, the relay is not (programs found on this machine would add to both).
  assert.notEqual(await statusMatches(page, b.app), 'No peers found');

  // F5 on another view: nothing is carried over, everything is read again.
  await page.goto(`${new URL(page.url()).origin}/#/wall`);
  await page.reload();
  await page.getByRole('navigation', { name: 'Main' }).waitFor();
  assert.notEqual(await statusMatches(page, b.app), 'No peers found');

  // A message that arrives on My Wall shows on the Messages item and in the title.
  await a.app.call('send_message', { peerId: b.info.peerId, content: 'first while you read your wall', contentType: 'text' });
  await a.app.call('send_message', { peerId: b.info.peerId, content: 'and a second', contentType: 'text' });
  await navUnread(page).filter({ hasText: '2' }).waitFor({ timeout: 30000 });
  await until('the title count', async () => (await page.title()) === '(2) Ostrel');
  await screenshotBothSchemes(page, 'trust-unread-on-wall');

  // The network view after the reload: relay, contact link, peers, no "Generating".
  await page.getByRole('link', { name: /Network/ }).click();
  await page.getByText('Connected to Ostrel Relay', { exact: true }).waitFor({ timeout: 10000 });
  const link = page.getByTestId('contact-link');
  await link.waitFor({ timeout: 10000 });
  assert.match(await link.textContent(), /^ostrel:\/\//);
  assert.equal(await page.getByText('Generating shareable contact link...').count(), 0);
  // The Peers tile counts people as the status line does: the relay is left out.
  const peersTile = page.getByRole('region', { name: 'Statistics' }).getByTestId('peers-count');
  await until('the Peers tile', async () => {
    const want = (await expectedStatus(b.app)).match(/^\d+/)?.[0] ?? '0';
    return (await peersTile.innerText()).trim() === want;
  });
  await screenshotBothSchemes(page, 'trust-network-after-reload');
  assert.deepEqual(await seriousViolations(page), []);

  // The relay is a relay, A is a contact whose "Message" opens the chat.
  await page.getByRole('tab', { name: /Connected/ }).click();
  const rows = page.getByTestId('peer-row');
  const relayRow = rows.filter({ hasText: 'Not a person' });
  await relayRow.waitFor();
  assert.equal(await relayRow.getByRole('button').count(), 0);
  await screenshotBothSchemes(page, 'trust-network-connected');
  const annRow = rows.filter({ hasText: 'Ann Page' });
  await annRow.getByRole('button', { name: 'Message' }).click();
  await page.waitForURL(/#\/chat/);
  await page.getByRole('textbox', { name: 'Message', exact: true }).waitFor();
  await page.getByTestId('message').filter({ hasText: 'and a second' }).waitFor();
  await until('the read conversation to leave the title', async () => (await page.title()) === 'Ostrel');
  assert.equal(await page.getByText(/Added .* to contacts!/).count(), 0);

  // An archived conversation returns with the next message.
  await page.getByRole('link', { name: /^Messages/ }).click();
  await page.getByRole('button', { name: 'Options for Ann Page' }).click();
  await page.getByRole('menuitem', { name: 'Archive' }).click();
  await page.getByRole('button', { name: /^Archived \(1\)/ }).waitFor();
  await page.getByRole('link', { name: /My Wall/ }).click();
  await a.app.call('send_message', { peerId: b.info.peerId, content: 'Ping after you archived me', contentType: 'text' });
  await navUnread(page).filter({ hasText: '1' }).waitFor({ timeout: 30000 });
  await page.getByRole('link', { name: /^Messages/ }).click();
  await page.getByRole('button', { name: /^Ann Page, 1 unread/ }).waitFor();
  assert.equal(await page.getByRole('button', { name: /^Archived/ }).count(), 0);
  assert.deepEqual(page.problems, []);
});

test('a name and photo change reach the contact when it next connects', async () => {
  const { a, b } = await friends('Cleo Hart', 'Dan Wu');
  const pageB = await mainPage(b.app, '/chat');
  await pageB.getByRole('button', { name: /^Cleo Hart/ }).waitFor();

  const pageA = await mainPage(a.app, '/settings');
  await pageA.getByLabel('Display Name').fill('Cleo Stone');
  await pageA.getByRole('button', { name: 'Save Changes' }).click();
  await pageA.getByText('Profile saved!').waitFor();
  // The photo as the page stores it: its bytes, then its hash on the account.
  const photo = await a.app.call('store_media_bytes', { data: [...png(400)], mimeType: 'image/png' });
  await a.app.call('update_account_metadata', { accountId: a.info.peerId, avatarHash: photo });
  assert.equal((await a.app.call('get_identity_info')).avatarHash, photo);

  // The next connection carries the new name; no "Added" toast for a known contact.
  await b.app.call('stop_network');
  await b.app.call('start_network');
  await b.app.call('connect_to_peer', { multiaddr: await loopbackAddress(a.app) });
  await pageB.getByRole('button', { name: /^Cleo Stone/ }).waitFor({ timeout: 30000 });
  assert.equal((await b.app.call('get_contact', { peerId: a.info.peerId })).displayName, 'Cleo Stone');
  assert.equal(await pageB.getByText(/Added .* to contacts!/).count(), 0);
  // The photo is fetched from the contact and drawn in the list.
  assert.equal((await b.app.call('get_contact', { peerId: a.info.peerId })).avatarHash, photo);
  await until('the photo on B', async () => typeof (await b.app.command('get_media_url', { hash: photo })).value === 'string' && (await b.app.command('get_media_url', { hash: photo })).status === 200);
  await pageB.reload();
  await pageB.getByRole('button', { name: /^Cleo Stone/ }).locator('img').waitFor({ timeout: 30000 });
  await screenshotBothSchemes(pageB, 'trust-contact-renamed');
  assert.deepEqual([...pageA.problems, ...pageB.problems], []);
});

test('a hint that holds the passphrase is refused at creation and in Security; another can be set', async () => {
  const { app } = await person('Eve Lane', { identity: false });
  const refused = await app.command('create_identity', {
    request: { displayName: 'Eve', passphrase: 'correct horse battery', passphraseHint: 'my Correct Horse battery' },
  });
  assert.equal(refused.value.code, 'VALIDATION_ERROR');

  const page = await openPage(browser, app);
  await page.getByLabel('Display Name').fill('Eve Lane');
  await page.getByRole('button', { name: 'Continue' }).click();
  await page.getByLabel('Passphrase', { exact: true }).fill('correct horse battery');
  await page.getByLabel('Confirm Passphrase').fill('correct horse battery');
  await page.getByLabel('Passphrase Hint (optional)').fill('my correct  horse battery');
  await page.getByRole('button', { name: 'Create Identity' }).click();
  await page.getByText('The hint must not contain your passphrase').waitFor();
  assert.equal(await app.call('has_identity'), false);
  await screenshotBothSchemes(page, 'trust-hint-refused');
  await page.getByLabel('Passphrase Hint (optional)').fill('the stable');
  await page.getByRole('button', { name: 'Create Identity' }).click();
  await page.getByRole('navigation', { name: 'Main' }).waitFor();

  await page.goto(`${new URL(page.url()).origin}/#/settings`);
  await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: /^Security/ }).click();
  const hint = page.getByRole('textbox', { name: 'Passphrase hint' });
  assert.equal(await hint.inputValue(), 'the stable');
  await hint.fill('CORRECT horse battery!');
  await page.getByRole('textbox', { name: 'Passphrase for the hint' }).fill('correct horse battery');
  await page.getByRole('button', { name: 'Save Hint' }).click();
  await page.getByText('The hint must not contain your passphrase').waitFor();
  await hint.fill('the barn');
  await page.getByRole('button', { name: 'Save Hint' }).click();
  await page.getByText('Passphrase hint saved').waitFor();
  assert.equal((await app.call('get_identity_info')).passphraseHint, 'the barn');
  await screenshotBothSchemes(page, 'trust-hint-settings');
  assert.deepEqual(await seriousViolations(page), []);
  assert.deepEqual(page.problems, []);
});

test('each listed shortcut acts and Escape closes every dialog', async () => {
  const a = await person('Fay Moss');
  const b = await person('Gil Park');
  await befriend(a.app, b.info);
  const page = await mainPage(a.app, '/chat');
  const heading = (name) => page.getByRole('heading', { name, exact: true });

  // Ctrl+1 to Ctrl+6 in the sidebar's order; Alt+Right from Feed is Boards.
  const routes = ['chat', 'wall', 'feed', 'boards', 'network', 'settings'];
  for (const [i, route] of routes.entries()) {
    await page.keyboard.press(`Control+${i + 1}`);
    await page.waitForURL(new RegExp(`#/${route}$`));
  }
  await page.keyboard.press('Control+3');
  await heading('Feed').waitFor();
  await page.keyboard.press('Alt+ArrowRight');
  await page.waitForURL(/#\/boards/);

  // The shortcuts dialog, then Escape.
  await page.keyboard.press('Control+/');
  const shortcuts = page.getByRole('dialog', { name: 'Keyboard Shortcuts' });
  await shortcuts.waitFor();
  await screenshotBothSchemes(page, 'trust-shortcuts');
  await page.keyboard.press('Escape');
  await shortcuts.waitFor({ state: 'detached' });

  // Ctrl+N from Network: a new conversation; Escape closes it.
  await page.keyboard.press('Control+5');
  await heading('Network').waitFor();
  await page.keyboard.press('Control+n');
  const fresh = page.getByRole('dialog', { name: 'New Conversation' });
  await fresh.waitFor();
  await page.keyboard.press('Escape');
  await fresh.waitFor({ state: 'detached' });

  // Ctrl+K on My Wall: the conversation search; on Network its own search.
  await page.keyboard.press('Control+2');
  await heading('My Wall').waitFor();
  await page.keyboard.press('Control+k');
  await page.getByRole('textbox', { name: 'Search conversations' }).and(page.locator(':focus')).waitFor();
  await page.keyboard.press('Control+5');
  await heading('Network').waitFor();
  await page.keyboard.press('Control+k');
  await page.getByPlaceholder('Search...').and(page.locator(':focus')).waitFor();

  // Ctrl+N on My Wall: the post box (which listens for the key once it is there).
  await page.keyboard.press('Control+2');
  await heading('My Wall').waitFor();
  const postText = page.getByRole('textbox', { name: 'Post text' });
  await postText.waitFor();
  await page.keyboard.press('Control+n');
  await postText.and(page.locator(':focus')).waitFor();

  // j and k move along the conversation list; Enter opens one.
  await page.locator('body').click({ position: { x: 5, y: 790 } });
  await page.keyboard.press('Control+1');
  await page.getByTestId('chat-entry').first().waitFor();
  await page.locator('main').click({ position: { x: 600, y: 5 } });
  await page.keyboard.press('j');
  await page.getByTestId('chat-entry').first().and(page.locator(':focus')).waitFor();
  await page.keyboard.press('Enter');
  await page.getByRole('textbox', { name: 'Message', exact: true }).waitFor();

  // A confirmation answers Escape as Cancel.
  await page.getByRole('link', { name: /^Messages/ }).click();
  await page.getByRole('button', { name: 'Options for Gil Park' }).click();
  await page.getByRole('menuitem', { name: 'Clear History' }).click();
  const confirm = page.getByRole('alertdialog', { name: 'Clear Chat History' });
  await confirm.waitFor();
  await page.keyboard.press('Escape');
  await confirm.waitFor({ state: 'detached' });
  assert.deepEqual(page.problems, []);
});

test('when the program is gone the banner takes its own row above the brand, and the status line says the network is offline', async () => {
  const { app } = await person('Gil');
  await app.call('start_network');
  const page = await mainPage(app);
  await until('a running network on the status line', async () => (await status(page).textContent()).trim() !== 'Network offline');
  await app.crash();
  const banner = page.getByRole('alert').filter({ hasText: /Reconnecting to Ostrel|Connection to Ostrel lost/ });
  await banner.waitFor({ timeout: 30000 });
  const [bar, brand] = [await banner.boundingBox(), await page.getByRole('button', { name: 'Customize Ostrel' }).boundingBox()];
  assert.ok(bar.y + bar.height <= brand.y, 'the banner sits above the brand, not over it');
  await until('the offline status line', async () => (await status(page).textContent()).trim() === 'Network offline');
  await screenshotBothSchemes(page, 'trust-program-gone');
});

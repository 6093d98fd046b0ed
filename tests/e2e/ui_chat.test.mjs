// The chat in the real page against the program: the list built from the
// contacts, the new-conversation dialog, archive and the confirmations, the
// thread with its composer (emoji at the caret, attachments and their
// limits, drafts), and peer text drawn as text. Message delivery between two
// instances runs when the program offers the messaging commands; a picture
// near the largest attachment is drawn on the friend's page, and one its
// sender cannot serve is said so there, also after a reload and a restart.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';

import { Instance, stopAll, until } from './lib/instance.mjs';
import { befriend as befriendWithChat, loopbackAddress } from './lib/chat.mjs';
import { launchBrowser, openPage, screenshotBothSchemes, seriousViolations } from './lib/browser.mjs';
import { png, pngPicture } from './lib/media.mjs';
import { storedMediaFile } from './lib/program_files.mjs';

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
  const info = await app.call('create_identity', { request: { displayName: name, passphrase: `pass phrase ${name}` } });
  return { app, info };
}

const bytes = (b64) => [...Buffer.from(b64, 'base64')];
const befriend = (app, info) =>
  app.call('add_contact', {
    peerId: info.peerId,
    publicKey: bytes(info.publicKey),
    x25519Public: bytes(info.x25519Public),
    displayName: info.displayName,
    avatarHash: null,
    bio: null,
  });

// A command that went missing fails the test.
async function requireCommand(app, name) {
  const r = await app.command(name, {});
  if (r.status === 400 && r.value === `Command ${name} not found`) throw new Error(`the program has no command ${name}`);
}

async function chatPage(app) {
  const page = await openPage(browser, app);
  await page.getByRole('navigation', { name: 'Main' }).waitFor();
  await page.goto(`${new URL(page.url()).origin}/#/chat`);
  await page.getByRole('heading', { name: 'Messages', exact: true }).waitFor();
  return page;
}

const entry = (page, name) => page.getByRole('button', { name: new RegExp(`^${name}(,|$)`) });

test('the list holds one entry per contact; archive, confirmations and the new-conversation dialog', async () => {
  const a = await person('Ada Lovelace');
  const b = await person('Bea');
  const c = await person('Cyd');
  const page = await chatPage(a.app);

  // No contacts: the empty texts, no start button.
  await page.getByText('No conversations found').waitFor();
  assert.equal(await page.getByRole('button', { name: 'Start a new conversation' }).count(), 0);
  await page.getByRole('button', { name: 'New conversation' }).click();
  await page.getByText('No contacts yet. Add contacts from the Network page.').waitFor();
  await screenshotBothSchemes(page, 'chat-new-conversation-empty');
  await page.keyboard.press('Escape');

  await befriend(a.app, b.info);
  await befriend(a.app, c.info);
  await page.reload();
  await page.getByTestId('chat-entry').nth(1).waitFor();
  assert.deepEqual(await page.getByTestId('chat-entry').locator('span[title]').allTextContents(), ['Bea', 'Cyd']);
  assert.match(await page.getByTestId('chat-entry').first().innerText(), /Start a conversation/);
  await screenshotBothSchemes(page, 'chat-list');
  assert.deepEqual(await seriousViolations(page), []);

  // Search in any case; the peer id is not searched.
  const search = page.getByLabel('Search conversations');
  await search.fill('CY');
  assert.equal(await page.getByTestId('chat-entry').count(), 1);
  await search.fill(b.info.peerId.slice(0, 12));
  await page.getByText('No conversations found').waitFor();
  await search.fill('');

  // Archive from the row's menu: the filter buttons appear with their counts.
  await page.getByRole('button', { name: 'Options for Cyd' }).click();
  await page.getByRole('menuitem', { name: 'Archive' }).click();
  await page.getByText('Archived conversation with Cyd').waitFor();
  await page.getByRole('button', { name: 'Active (1)' }).waitFor();
  await page.getByRole('button', { name: 'Archived (1)' }).click();
  assert.equal(await page.getByTestId('chat-entry').count(), 1);
  await screenshotBothSchemes(page, 'chat-list-archived');

  // The new-conversation dialog lists both as new; choosing the archived one
  // opens it and moves it back to the active group.
  await page.getByRole('button', { name: 'New conversation' }).click();
  const dialog = page.getByRole('dialog', { name: 'New Conversation' });
  await dialog.getByText('Cyd').waitFor();
  assert.equal(await dialog.getByText('New', { exact: true }).count(), 2);
  await screenshotBothSchemes(page, 'chat-new-conversation');
  await dialog.getByRole('button', { name: /Cyd/ }).click();
  await page.getByRole('heading', { name: 'Cyd' }).waitFor();
  await page.getByRole('button', { name: 'Back to conversations' }).click();
  await page.getByTestId('chat-entry').nth(1).waitFor();
  assert.equal(await page.getByRole('button', { name: /^Archived/ }).count(), 0);

  // A destructive question: Escape cancels it as Cancel does.
  await page.getByRole('button', { name: 'Options for Bea' }).click();
  await page.getByRole('menuitem', { name: 'Delete Conversation' }).click();
  const confirm = page.getByRole('alertdialog', { name: 'Delete Conversation' });
  await confirm.waitFor();
  await screenshotBothSchemes(page, 'chat-confirm-delete');
  await page.keyboard.press('Escape');
  await confirm.waitFor({ state: 'detached' });
  await page.getByRole('button', { name: 'Options for Bea' }).click();
  await page.getByRole('menuitem', { name: 'Delete Conversation' }).click();
  await confirm.getByRole('button', { name: 'Cancel' }).click();
  await confirm.waitFor({ state: 'detached' });

  // A contact removed elsewhere closes its open thread with a toast.
  await entry(page, 'Bea').click();
  await page.getByRole('heading', { name: 'Bea' }).waitFor();
  await a.app.call('remove_contact', { peerId: b.info.peerId });
  // Away and back, the chat view loads its contacts again. Settings must
  // have shown in between: two route changes in a row can render only the last.
  await page.evaluate(() => (location.hash = '#/settings'));
  await page.getByRole('heading', { name: 'Settings' }).waitFor();
  await page.evaluate(() => (location.hash = '#/chat'));
  await page.getByText('This contact is no longer available').waitFor();
  await page.getByTestId('chat-entry').first().waitFor();
  assert.equal(await page.getByRole('heading', { name: 'Bea' }).count(), 0);
  assert.deepEqual(page.problems, []);
});

test('the composer: emoji with a tone at the caret, recents kept, attachments and their limits, drafts per conversation', async () => {
  const a = await person('Ari');
  const b = await person('Bo');
  const c = await person('Cem');
  await befriend(a.app, b.info);
  await befriend(a.app, c.info);
  const page = await chatPage(a.app);
  await entry(page, 'Bo').click();
  await page.getByRole('heading', { name: 'Bo' }).waitFor();

  const box = page.getByLabel('Message', { exact: true });
  await box.fill('ab');
  await box.press('ArrowLeft');
  await page.getByRole('button', { name: 'Insert emoji' }).click();
  const picker = page.getByRole('dialog', { name: 'Emoji picker' });
  await picker.waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Search emojis');
  await picker.getByRole('button', { name: 'Skin tone' }).click();
  await picker.getByRole('button', { name: 'Dark', exact: true }).click();
  await picker.getByLabel('Search emojis').fill('thumbs up');
  await picker.getByText('1 result').waitFor();
  await screenshotBothSchemes(page, 'chat-emoji-search');
  await picker.locator('button[data-emoji="👍"]').click();
  assert.equal(await box.inputValue(), 'a👍🏿b');
  // Arrow keys move in the grid.
  await picker.getByLabel('Search emojis').fill('');
  const first = picker.locator('section[aria-label="Smileys & Emotion"] button[data-emoji]').first();
  await first.focus();
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-emoji')),
    await picker.locator('section[aria-label="Smileys & Emotion"] button[data-emoji]').nth(9).getAttribute('data-emoji'));
  await screenshotBothSchemes(page, 'chat-emoji-picker');
  assert.deepEqual(await seriousViolations(page), []);
  await page.keyboard.press('Escape');
  await picker.waitFor({ state: 'detached' });

  // Attachments: a type outside the list and one byte over the limit are
  // refused; exactly the limit is accepted.
  const input = page.getByTestId('attach-input');
  await input.setInputFiles({ name: 'x.bmp', mimeType: 'image/bmp', buffer: Buffer.from('BM') });
  await page.getByText('Unsupported file type. Please select an image (jpg, png, gif, webp) or video (mp4, webm).').waitFor();
  await input.setInputFiles({ name: 'big.png', mimeType: 'image/png', buffer: png(10485761) });
  await page.getByText('File is too large (10.0 MB). Maximum size is 10 MB.').waitFor();
  assert.equal(await page.getByTestId('pending-attachment').count(), 0);
  await input.setInputFiles({ name: 'limit.png', mimeType: 'image/png', buffer: png(10485760) });
  await page.getByText('Image attached').waitFor();
  await page.getByTestId('pending-attachment').getByText('10.0 MB -- Image').waitFor();
  assert.equal(await box.getAttribute('placeholder'), 'Add a caption...');
  await screenshotBothSchemes(page, 'chat-thread-attachment');

  // Another conversation: the attachment is dropped, the draft stays with its own.
  await page.getByRole('button', { name: 'Back to conversations' }).click();
  await entry(page, 'Cem').click();
  await page.getByRole('heading', { name: 'Cem' }).waitFor();
  assert.equal(await page.getByTestId('pending-attachment').count(), 0);
  assert.equal(await box.inputValue(), '');
  await page.getByRole('button', { name: 'Back to conversations' }).click();
  await entry(page, 'Bo').click();
  assert.equal(await box.inputValue(), 'a👍🏿b');

  // Recents survive a reload (the open conversation does not).
  await page.reload();
  await entry(page, 'Bo').click();
  await page.getByRole('button', { name: 'Insert emoji' }).click();
  await page.getByRole('dialog', { name: 'Emoji picker' }).getByRole('region', { name: 'Recently Used' }).locator('button[data-emoji="👍🏿"]').waitFor();
  assert.deepEqual(page.problems, []);
});

// Two boxes on screen overlap.
const overlaps = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

// Where the focus is, by its accessible label.
const focused = (page) => page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.tagName);

test('the thread stays usable: toasts clear the composer, the picker closes on send, a wide edit box, a picture at its size, the newest message in view after a reload', async () => {
  const a = await person('Eli');
  const b = await person('Flo');
  await befriendWithChat(a.app, b.info);
  const page = await chatPage(a.app);
  await entry(page, 'Flo').click();
  await page.getByRole('heading', { name: 'Flo' }).waitFor();
  const box = page.getByLabel('Message', { exact: true });
  // An opened conversation takes typing at once.
  assert.equal(await focused(page), 'Message');
  const long = 'A line long enough to wrap more than once in the edit box, so that a box of one or two rows would scroll and hide its start. '.repeat(2).trim();
  // Enough earlier messages that the thread scrolls.
  for (let i = 1; i <= 10; i++) {
    await box.fill(`earlier message ${i}`);
    await box.press('Enter');
    // Exact: the first message's text runs into its time ("1" then "06:40").
    await page.getByTestId('message').getByText(`earlier message ${i}`, { exact: true }).waitFor();
  }

  // Sent with the picker open: the picker closes.
  await box.fill(long);
  await page.getByRole('button', { name: 'Insert emoji' }).click();
  const picker = page.getByRole('dialog', { name: 'Emoji picker' });
  await picker.locator('button[data-emoji]').first().click();
  await box.press('Enter');
  await page.getByTestId('message').filter({ hasText: 'A line long enough' }).waitFor();
  assert.equal(await picker.count(), 0, 'the picker closed on send');

  // A toast keeps off the composer's buttons, also while it grows with an attachment.
  await page.getByTestId('attach-input').setInputFiles({ name: 'view.png', mimeType: 'image/png', buffer: pngPicture(320, 240) });
  const toast = page.getByRole('status').filter({ hasText: 'Image attached' });
  await toast.waitFor();
  for (const name of ['Send message', 'Insert emoji', 'Attach image or video', 'Remove attachment']) {
    assert.ok(!overlaps(await toast.boundingBox(), await page.getByRole('button', { name }).boundingBox()), `the toast covers ${name}`);
  }
  await screenshotBothSchemes(page, 'chat-thread-toast');
  assert.deepEqual(await seriousViolations(page), []);
  await box.press('Enter');
  await page.getByRole('button', { name: 'Show full size image' }).waitFor();

  // The edit box is wide and tall enough to show the whole text.
  const mine = page.getByTestId('message').filter({ hasText: 'A line long enough' });
  await mine.hover();
  await mine.getByRole('button', { name: 'Edit message' }).click();
  const edit = page.getByRole('textbox', { name: 'Edit message' });
  const size = await edit.evaluate((el) => ({ width: el.clientWidth, scroll: el.scrollHeight, height: el.clientHeight }));
  assert.ok(size.width >= 400, `edit box ${size.width} px wide`);
  assert.ok(size.scroll <= size.height, 'the edit box shows all its text');
  await screenshotBothSchemes(page, 'chat-edit-box');
  await edit.press('Escape');
  await edit.waitFor({ state: 'detached' });

  // A picture opens over the whole window at its own size, centred; a click
  // beside it closes it.
  await page.getByRole('button', { name: 'Show full size image' }).click();
  const viewer = page.getByTestId('image-viewer');
  assert.deepEqual(await viewer.boundingBox(), { x: 0, y: 0, width: 1280, height: 800 });
  const picture = viewer.getByRole('img');
  await until('the picture drawn', () => picture.evaluate((img) => img.complete && img.naturalWidth > 0));
  assert.deepEqual(await picture.boundingBox(), { x: 480, y: 280, width: 320, height: 240 });
  await screenshotBothSchemes(page, 'chat-image-viewer');
  await page.mouse.click(200, 400);
  await viewer.waitFor({ state: 'detached' });

  // After a reload the thread opened from the keyboard shows its newest
  // message, the picture, once the picture has loaded, and takes typing.
  await page.reload();
  await page.getByTestId('chat-entry').waitFor();
  await page.keyboard.press('j');
  // The chosen row's focus ring is drawn whole, inside the scrolling list.
  const ring = await page.evaluate(() => {
    const el = document.activeElement;
    const cs = getComputedStyle(el);
    const out = Math.max(0, parseFloat(cs.outlineOffset) + parseFloat(cs.outlineWidth));
    let box = el.parentElement;
    while (box && !/auto|scroll|hidden/.test(getComputedStyle(box).overflowY)) box = box.parentElement;
    const r = el.getBoundingClientRect();
    const c = box.getBoundingClientRect();
    const inside = r.left - out >= c.left && r.top - out >= c.top && r.right + out <= c.right && r.bottom + out <= c.bottom;
    return { entry: el.dataset.testid, style: cs.outlineStyle, inside };
  });
  assert.deepEqual(ring, { entry: 'chat-entry', style: 'solid', inside: true });
  await screenshotBothSchemes(page, 'chat-list-focus-ring');
  await page.keyboard.press('Enter');
  await page.getByRole('heading', { name: 'Flo' }).waitFor();
  assert.equal(await focused(page), 'Message');
  const shown = page.getByRole('log', { name: 'Messages' }).getByRole('img', { name: 'Shared image' });
  await until('the picture loaded', () => shown.evaluate((img) => img.complete && img.naturalHeight > 0).catch(() => false));
  const column = page.getByRole('log', { name: 'Messages' });
  await until('the thread at its end', () => column.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight < 2));
  const last = await page.getByTestId('message').last().boundingBox();
  const view = await column.boundingBox();
  assert.ok(last.y + last.height <= view.y + view.height + 1, 'the newest message in view');
  await screenshotBothSchemes(page, 'chat-thread-reloaded');
  assert.deepEqual(page.problems, []);
});

test('messages between two instances: unread, edit, peer text as text', async (t) => {
  const a = await person('Ana');
  const b = await person('Ben');
  await requireCommand(a.app, 'send_message');
  await befriendWithChat(a.app, b.info);
  await befriendWithChat(b.app, a.info);
  for (const p of [a, b]) await p.app.call('start_network');
  await b.app.call('connect_to_peer', { multiaddr: await loopbackAddress(a.app) });
  const pageA = await chatPage(a.app);
  const pageB = await chatPage(b.app);
  const requests = [];
  pageB.on('request', (r) => !r.url().startsWith(new URL(pageB.url()).origin) && !r.url().startsWith('data:') && requests.push(r.url()));

  await entry(pageA, 'Ben').click();
  const box = pageA.getByLabel('Message', { exact: true });
  for (const text of ['hello', '<img src=x onerror=alert(1)>', '**bold**', `[media:data:image/png;base64,AAAA:image/png]`]) {
    await box.fill(text);
    await box.press('Enter');
    await pageA.getByTestId('message').filter({ hasText: text }).waitFor();
  }
  await pageB.getByTestId('unread-badge').filter({ hasText: '4' }).waitFor({ timeout: 30000 });
  await screenshotBothSchemes(pageB, 'chat-list-unread');
  await entry(pageB, 'Ana').click();
  for (const text of ['hello', '<img src=x onerror=alert(1)>', '**bold**', '[media:data:image/png;base64,AAAA:image/png]']) {
    await pageB.getByTestId('message').getByText(text, { exact: true }).waitFor();
  }
  assert.equal(await pageB.locator('[data-testid=message] img').count(), 0);
  await screenshotBothSchemes(pageB, 'chat-thread-incoming');

  // An edit shows "(edited)" on both sides.
  const mine = pageA.getByTestId('message').filter({ hasText: 'hello' });
  await mine.hover();
  await mine.getByRole('button', { name: 'Edit message' }).click();
  const edit = pageA.getByRole('textbox', { name: 'Edit message' });
  await edit.fill('hello again');
  await edit.press('Enter');
  await pageA.getByText('Message edited').waitFor();
  await pageB.getByTestId('message').filter({ hasText: 'hello again' }).getByText('(edited)').waitFor({ timeout: 30000 });
  await screenshotBothSchemes(pageA, 'chat-thread-outgoing');
  assert.deepEqual(requests, []);
  assert.deepEqual([...pageA.problems, ...pageB.problems], []);
});

test('a 9.5 MB picture reaches the friend\'s page and is drawn; one its sender cannot serve is said so', async () => {
  const a = await person('Aga');
  const b = await person('Bo');
  await befriendWithChat(a.app, b.info);
  await befriendWithChat(b.app, a.info);
  for (const p of [a, b]) await p.app.call('start_network');
  await b.app.call('connect_to_peer', { multiaddr: await loopbackAddress(a.app) });
  await until('connected', async () => (await b.app.call('get_connected_peers')).some((p) => p.peerId === a.info.peerId));
  const page = await chatPage(b.app);
  await entry(page, 'Aga').click();

  // A picture whose bytes are mostly noise, stored as the page stores an attachment.
  const picture = png(9_500_000, { noise: true });
  const hash = await a.app.call('store_media_bytes', { data: [...picture], mimeType: 'image/png' });
  await a.app.call('send_message', { peerId: b.info.peerId, content: `[media:${hash}:image/png]`, contentType: 'image' });
  const shown = page.getByRole('log', { name: 'Messages' }).getByRole('img', { name: 'Shared image' });
  await shown.waitFor({ timeout: 120_000 });
  await until('the picture drawn', () => shown.evaluate((img) => img.complete && img.naturalWidth === 1).catch(() => false));

  // A file whose bytes A no longer has as stored: B's page stops waiting for
  // it, and A's page says B could not fetch it.
  const pageA = await chatPage(a.app);
  await entry(pageA, 'Bo').click();
  const damaged = png(2000);
  const damagedHash = await a.app.call('store_media_bytes', { data: [...damaged], mimeType: 'image/png' });
  writeFileSync(storedMediaFile(a.app, damagedHash), png(2001));
  await a.app.call('send_message', { peerId: b.info.peerId, content: `[media:${damagedHash}:image/png]`, contentType: 'image' });
  const notFetched = (p) => p.getByTestId('media-placeholder').filter({ hasText: 'Media could not be fetched' });
  await notFetched(page).waitFor({ timeout: 60_000 });
  await screenshotBothSchemes(page, 'chat-media-not-fetched');
  assert.deepEqual(page.problems, []);
  await pageA.getByRole('status').filter({ hasText: 'A contact could not fetch this file' }).waitFor({ timeout: 30_000 });
  assert.equal(await pageA.getByRole('status').filter({ hasText: 'A contact could not fetch this file' }).count(), 1);
  await screenshotBothSchemes(pageA, 'chat-media-not-served');
  assert.deepEqual(pageA.problems, []);
  await pageA.close();

  // The program keeps the failure: a reload of the page and a restart of the
  // program still say so.
  await page.reload();
  await entry(page, 'Aga').click();
  await notFetched(page).waitFor({ timeout: 30_000 });
  await shown.waitFor();
  assert.equal(await page.getByText('Media not available yet').count(), 0);
  assert.deepEqual(page.problems, []);
  await page.close();
  await b.app.end();
  await b.app.start();
  await b.app.call('unlock_identity', { passphrase: 'pass phrase Bo' });
  const restarted = await chatPage(b.app);
  await entry(restarted, 'Aga').click();
  await notFetched(restarted).waitFor({ timeout: 30_000 });
  assert.equal(await restarted.getByText('Media not available yet').count(), 0);
  assert.deepEqual(restarted.problems, []);
});

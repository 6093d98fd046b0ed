// The feed in the real page against the program: the empty states and where
// they lead, a refresh that fails says so, a contact's posts with comments
// and a share to the wall that keeps the original after a reload, and, when
// the program carries content sync, a new post arriving by "Refresh" and a
// shared picture post that keeps its picture on both sides; a contact's
// posts arriving when it connects and on the 30 s tick, with no click, and
// one it deletes leaving the open feed; and with a community relay double, a
// public post arriving by the 30 s relay sync.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { stopAll, until } from './lib/instance.mjs';
import { requireCommand, person } from './lib/people.mjs';
import { storeReceivedPosts } from './lib/post_store.mjs';
import { befriend, loopbackAddress } from './lib/chat.mjs';
import { launchBrowser, openPage, screenshotBothSchemes, seriousViolations } from './lib/browser.mjs';
import { pngPicture } from './lib/media.mjs';

let browser;
const instances = [];

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await stopAll(instances);
});

// The colour an avatar is drawn in.
const colourOf = (avatar) => avatar.evaluate((el) => getComputedStyle(el).backgroundImage);

async function feedPage(app) {
  const page = await openPage(browser, app);
  await page.getByRole('navigation', { name: 'Main' }).waitFor();
  await page.goto(`${new URL(page.url()).origin}/#/feed`);
  await page.getByRole('heading', { name: 'Feed', exact: true }).waitFor();
  return page;
}

test('empty states, the saved tab, and a refresh with the network stopped fails in words', async () => {
  const { app } = await person(instances, 'Nia');
  const page = await feedPage(app);
  await page.getByText('Your feed is empty').waitFor();
  await screenshotBothSchemes(page, 'feed-empty');
  assert.deepEqual(await seriousViolations(page), []);

  await page.getByRole('tab', { name: 'Saved' }).click();
  await page.getByText('No saved posts').waitFor();
  assert.equal(await page.getByRole('button', { name: 'Refresh' }).isDisabled(), true);
  await page.getByRole('button', { name: 'Browse Feed' }).click();
  await page.getByText('Your feed is empty').waitFor();

  await app.call('stop_network');
  await page.getByRole('button', { name: 'Refresh' }).click();
  await page.getByText(/^Failed to refresh feed: /).waitFor();
  assert.equal(await page.getByText('Feed refreshed!').count(), 0);
  await screenshotBothSchemes(page, 'feed-refresh-failed');

  await page.getByRole('button', { name: 'Find Contacts' }).click();
  await until('the network view', async () => page.url().endsWith('#/network'));
  assert.deepEqual(page.problems, []);
});

test("a contact's posts: text drawn as text, comments follow add and delete, a share keeps the original; one colour per person", async () => {
  const a = await person(instances, 'Ada');
  const b = await person(instances, 'Ben');
  await befriend(b.app, a.info);
  // Ada's posts as Ben's store keeps received ones.
  await b.app.end();
  const now = Math.floor(Date.now() / 1000);
  storeReceivedPosts(b.app, [
    { postId: 'ada-1', author: a.info.peerId, text: 'hello from <b>Ada</b>\nsecond line', createdAt: now - 120 },
    { postId: 'ada-2', author: a.info.peerId, text: 'an older one', createdAt: now - 7200 },
  ]);
  await b.app.start();
  await b.app.call('unlock_identity', { passphrase: 'pass phrase Ben' });

  const page = await feedPage(b.app);
  const card = page.getByTestId('feed-card').filter({ hasText: 'hello from <b>Ada</b>' });
  await card.getByText('Ada', { exact: true }).waitFor();
  await card.getByText('2m ago').waitFor();
  assert.equal(await page.locator('b', { hasText: 'Ada' }).count(), 0);

  await card.getByRole('button', { name: 'Comment' }).click();
  await card.getByText('No comments yet. Be the first to comment.').waitFor();
  const input = card.getByLabel('Write a comment');
  await input.fill('   ');
  assert.equal(await card.getByRole('button', { name: 'Send comment' }).isDisabled(), true);
  await input.fill('  first!  ');
  await input.press('Shift+Enter');
  assert.equal(await card.getByRole('listitem').count(), 0);
  await input.press('Enter');
  await card.getByText('first!', { exact: true }).waitFor();
  await card.getByRole('button', { name: 'Comments (1)' }).waitFor();
  // Each person keeps one colour: Ada on her card, Ben on his comment as in his sidebar.
  const ada = await colourOf(card.getByTestId('avatar').first());
  const ben = await colourOf(page.getByRole('link', { name: 'Your profile' }).getByTestId('avatar'));
  assert.match(ada, /^linear-gradient/);
  assert.match(ben, /^linear-gradient/);
  assert.equal(await colourOf(card.getByRole('listitem').getByTestId('avatar')), ben);
  await screenshotBothSchemes(page, 'feed-comments');
  assert.deepEqual(await seriousViolations(page), []);
  await page.reload();
  await card.getByRole('button', { name: 'Comments (1)' }).click();
  await card.getByRole('listitem').hover();
  await card.getByRole('button', { name: 'Delete' }).click();
  await card.getByRole('button', { name: 'Comment', exact: true }).waitFor();

  await card.getByRole('button', { name: 'Like, 0 likes' }).click();
  await page.getByText('Likes coming soon!').waitFor();
  await card.getByRole('button', { name: 'Options for the post of Ada' }).click();
  await page.getByRole('menuitem', { name: 'For 7 days' }).click();
  await page.getByText('Snoozing contacts coming soon!').waitFor();

  await card.getByRole('button', { name: 'Share' }).click();
  const dialog = page.getByRole('dialog', { name: 'Share to Wall' });
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Comment');
  await dialog.getByLabel('Comment').fill('worth reading');
  await screenshotBothSchemes(page, 'feed-share-dialog');
  await dialog.getByRole('button', { name: 'Share to Wall' }).click();
  await page.getByText('Shared to your Wall!').waitFor();
  await page.goto(`${new URL(page.url()).origin}/#/wall`);
  await page.reload();
  const shared = page.getByTestId('wall-card').filter({ hasText: 'worth reading' });
  await shared.getByText('Shared from').waitFor();
  await shared.getByText('Original post').waitFor();
  await shared.getByText('hello from <b>Ada</b>', { exact: false }).waitFor();
  // After the reload the share knows Ada by name only, and still draws her colour.
  assert.equal(await colourOf(shared.getByTestId('avatar').nth(0)), ben);
  await until("Ada's colour on the share", async () => (await colourOf(shared.getByTestId('avatar').nth(1))) === ada);
  await screenshotBothSchemes(page, 'wall-shared');
  await page.goto(`${new URL(page.url()).origin}/#/chat`);
  assert.equal(await colourOf(page.getByTestId('chat-entry').filter({ hasText: 'Ada' }).getByTestId('avatar')), ada);
  // Ada's own sidebar draws her in the same colour.
  const own = await openPage(browser, a.app);
  assert.equal(await colourOf(own.getByRole('link', { name: 'Your profile' }).getByTestId('avatar')), ada);
  await own.close();
  assert.deepEqual(page.problems, []);
});

// Clicks Refresh until `card` shows.
async function refreshUntil(page, card, what) {
  await until(what, async () => {
    await page.getByRole('button', { name: 'Refresh' }).click();
    await page.getByText(/Feed refreshed!|Failed to refresh feed/).first().waitFor();
    return (await card.count()) > 0;
  }, 60000);
}

test("a contact's new post arrives by Refresh; a shared picture post keeps its picture on both sides", async (t) => {
  const a = await person(instances, 'Ari');
  const b = await person(instances, 'Bex');
  await requireCommand(b.app, 'sync_feed');
  await befriend(a.app, b.info);
  await befriend(b.app, a.info);
  await a.app.call('grant_permission', { subjectPeerId: b.info.peerId, capability: 'wall_read' });
  await a.app.call('create_post', { contentType: 'text', contentText: 'fresh from Ari' });
  for (const p of [a, b]) await p.app.call('start_network');
  await b.app.call('connect_to_peer', { multiaddr: await loopbackAddress(a.app) });
  await b.app.waitForEvent((e) => e.type === 'peer_connected' && e.peer_id === a.info.peerId, 'Ari connected');

  const page = await feedPage(b.app);
  const card = page.getByTestId('feed-card').filter({ hasText: 'fresh from Ari' });
  await refreshUntil(page, card, 'the post by Refresh');

  // Ari's picture post, shared by Bex: the picture shows in the dialog, on
  // his wall, and in Ari's feed under the band rebuilt from the share.
  const picture = pngPicture(320, 240);
  const hash = await a.app.call('store_media_bytes', { data: [...picture], mimeType: 'image/png' });
  const sunset = await a.app.call('create_post', { contentType: 'image', contentText: 'Sunset over the bay' });
  await a.app.call('add_post_media', {
    params: { postId: sunset.postId, mediaHash: hash, mediaType: 'image', mimeType: 'image/png', fileName: 'sunset.png', fileSize: picture.length },
  });
  const original = page.getByTestId('feed-card').filter({ hasText: 'Sunset over the bay' });
  await refreshUntil(page, original, 'the picture post by Refresh');
  await original.getByRole('img', { name: 'Shared image' }).waitFor();
  await original.getByRole('button', { name: 'Share' }).click();
  const dialog = page.getByRole('dialog', { name: 'Share to Wall' });
  await dialog.getByRole('img', { name: 'Shared image' }).waitFor();
  await dialog.getByLabel('Comment').fill('look at this');
  await screenshotBothSchemes(page, 'feed-share-picture-dialog');
  await dialog.getByRole('button', { name: 'Share to Wall' }).click();
  await page.getByText('Shared to your Wall!').waitFor();
  await page.goto(`${new URL(page.url()).origin}/#/wall`);
  await page.reload();
  const mine = page.getByTestId('wall-card').filter({ hasText: 'look at this' });
  await mine.getByText('Shared from').waitFor();
  await mine.getByTestId('shared-original').getByText('Sunset over the bay').waitFor();
  // The original's picture sits in the quoted original, not beside it.
  await until('the picture inside the quoted original on the wall card', () =>
    mine.getByTestId('shared-original').locator('img').evaluateAll((imgs) => imgs.some((i) => i.complete && i.naturalWidth === 320)));
  assert.equal(await mine.locator('img').evaluateAll((imgs) => imgs.filter((i) => i.naturalWidth === 320 && !i.closest('[data-testid=shared-original]')).length), 0);
  await screenshotBothSchemes(page, 'wall-shared-picture');

  await b.app.call('grant_permission', { subjectPeerId: a.info.peerId, capability: 'wall_read' });
  const pageA = await feedPage(a.app);
  const share = pageA.getByTestId('feed-card').filter({ hasText: 'look at this' });
  await refreshUntil(pageA, share, "Bex's share by Refresh");
  await share.getByText('Shared from').waitFor();
  await share.getByTestId('shared-original').getByText('Sunset over the bay').waitFor();
  await until("the picture inside the quoted original on Bex's share", () =>
    share.getByTestId('shared-original').locator('img').evaluateAll((imgs) => imgs.some((i) => i.complete && i.naturalWidth === 320)));
  assert.equal(await share.locator('img').evaluateAll((imgs) => imgs.filter((i) => i.naturalWidth === 320 && !i.closest('[data-testid=shared-original]')).length), 0);
  assert.equal(await share.getByText('[Shared from', { exact: false }).count(), 0);
  await screenshotBothSchemes(pageA, 'feed-shared-picture');
  assert.deepEqual([...page.problems, ...pageA.problems], []);
});

test("a contact's posts arrive by themselves: when it connects, on the feed's tick, and a deletion leaves", async () => {
  const a = await person(instances, 'Ari');
  const b = await person(instances, 'Bex');
  await befriend(a.app, b.info);
  await befriend(b.app, a.info);
  await a.app.call('grant_permission', { subjectPeerId: b.info.peerId, capability: 'wall_read' });
  await a.app.call('create_post', { contentType: 'text', contentText: 'fresh from Ari', visibility: 'contacts' });
  for (const p of [a, b]) await p.app.call('start_network');

  // Bex's feed is open (Ari may be reached already: both are on this
  // machine's network); the page's timers are the test's.
  const page = await openPage(browser, b.app);
  await page.clock.install();
  await page.getByRole('navigation', { name: 'Main' }).waitFor();
  await page.goto(`${new URL(page.url()).origin}/#/feed`);
  await page.getByRole('heading', { name: 'Feed', exact: true }).waitFor();

  // The connection brings Ari's post, with no click.
  await b.app.call('connect_to_peer', { multiaddr: await loopbackAddress(a.app) });
  await page.getByTestId('feed-card').filter({ hasText: 'fresh from Ari' }).waitFor();

  // A new post for contacts only reaches no relay: the feed's next tick asks Ari.
  const { postId } = await a.app.call('create_post', { contentType: 'text', contentText: 'news for contacts', visibility: 'contacts' });
  let mark = b.app.events.length;
  await page.clock.fastForward(30_000);
  await b.app.waitForEvent((e) => e.type === 'content_fetched' && e.post_id === postId, 'the new post', { from: mark });
  const news = page.getByTestId('feed-card').filter({ hasText: 'news for contacts' });
  await news.waitFor();

  // Ari deletes it: the tick after drops it from the open feed.
  await a.app.call('delete_post', { postId });
  mark = b.app.events.length;
  await page.clock.fastForward(30_000);
  await b.app.waitForEvent((e) => e.type === 'content_deleted' && e.post_id === postId, 'the deletion', { from: mark });
  await news.waitFor({ state: 'detached' });
  await page.getByTestId('feed-card').filter({ hasText: 'fresh from Ari' }).waitFor();
  assert.deepEqual(page.problems, []);
});

// The board issue's relay double, when this tree has it.
const relayDouble = existsSync(join(dirname(fileURLToPath(import.meta.url)), 'lib', 'community_relay.mjs'))
  ? await import('./lib/community_relay.mjs')
  : null;

test("30 s on, a contact's public post arrives from the relay", async (t) => {
  if (!relayDouble) {
    t.skip('no community relay double in this tree');
    return;
  }
  const r = await relayDouble.startCommunityRelay();
  t.after(() => r.stop());
  const env = { OSTREL_PUBLIC_RELAYS: r.address };
  const a = await person(instances, 'Alba', env);
  const b = await person(instances, 'Bruno', env);
  await requireCommand(b.app, 'sync_feed_from_relay');
  await befriend(b.app, a.info);
  for (const p of [a, b]) {
    await p.app.call('start_network');
    await p.app.waitForEvent((e) => e.type === 'board_list_received' && e.relay_peer_id === r.relayId, 'the relay');
  }

  const page = await openPage(browser, b.app);
  // The page syncs from the relay once its link is up, then every 30 s; a
  // tick that comes while a sync (or the feed read after it) still runs is
  // skipped. The bridge frames tell when the first sync has ended.
  const frames = [];
  page.on('websocket', (ws) => {
    const note = (dir) => (f) => {
      try {
        const m = JSON.parse(String(f.payload));
        if (typeof m.id === 'number') frames.push({ dir, id: m.id, cmd: m.cmd });
      } catch {}
    };
    ws.on('framesent', note('out'));
    ws.on('framereceived', note('in'));
  });
  await page.reload();
  await page.clock.install();
  await page.getByRole('navigation', { name: 'Main' }).waitFor();
  await page.goto(`${new URL(page.url()).origin}/#/feed`);
  await page.getByText('Your feed is empty').waitFor();
  const answer = (id) => frames.findIndex((f) => f.dir === 'in' && f.id === id);
  await until('the first relay sync and the feed read after it', () => {
    const sync = frames.find((f) => f.dir === 'out' && f.cmd === 'sync_feed_from_relay');
    if (!sync || answer(sync.id) < 0) return false;
    const read = frames.slice(answer(sync.id)).find((f) => f.dir === 'out' && f.cmd === 'get_feed');
    return read !== undefined && answer(read.id) >= 0;
  });

  const mark = b.app.events.length;
  await a.app.call('create_post', { contentType: 'text', contentText: 'public news from Alba', visibility: 'public' });
  await a.app.call('create_post', { contentType: 'text', contentText: 'only for contacts', visibility: 'contacts' });
  await until('the public post on the relay', () => r.state.walls.get(a.info.peerId)?.size === 1);
  await page.clock.fastForward(30_000);
  await b.app.waitForEvent((e) => e.type === 'wall_posts_received' && e.author_peer_id === a.info.peerId, 'the relay sync', { from: mark });
  await page.getByTestId('feed-card').filter({ hasText: 'public news from Alba' }).waitFor();
  assert.equal(await page.getByText('only for contacts').count(), 0);
  await screenshotBothSchemes(page, 'feed-from-relay');
  assert.deepEqual(page.problems, []);
});

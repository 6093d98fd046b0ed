// The wall in the real page against the program: the five kinds and the
// thought limit, attachments and their size limit, pictures, videos and audio
// drawn by their kind (on the wall and, once fetched, on a friend's feed),
// edit and delete, filters, peer-safe text, likes that are not kept, and a
// long wall reached by scrolling.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { stopAll, until } from './lib/instance.mjs';
import { requireCommand, person } from './lib/people.mjs';
import { befriend, loopbackAddress } from './lib/chat.mjs';
import { launchBrowser, openPage, screenshotBothSchemes, seriousViolations } from './lib/browser.mjs';
import { png, wav } from './lib/media.mjs';
import { storedMediaFile } from './lib/program_files.mjs';

let browser;
const instances = [];
// Files handed to the page's file chooser are written here and passed by
// path: passed as buffers, Playwright moves every byte through its protocol,
// and a 10 MiB picture took over its 30 s action time on a loaded machine.
const files = mkdtempSync(join(tmpdir(), 'ui-wall-'));

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await stopAll(instances);
  rmSync(files, { recursive: true, force: true });
});

async function wallPage(app) {
  const page = await openPage(browser, app);
  await page.getByRole('navigation', { name: 'Main' }).waitFor();
  await page.goto(`${new URL(page.url()).origin}/#/wall`);
  await page.getByRole('heading', { name: 'My Wall' }).waitFor();
  return page;
}

const cards = (page) => page.getByTestId('wall-card');
const toast = (page, text) => page.getByRole('status').filter({ hasText: text }).first().waitFor();

test('kinds, the thought limit, edit, delete, filters and text from the store drawn as text', async () => {
  const { app } = await person(instances, 'Wren');
  const page = await wallPage(app);
  await page.getByText('No posts yet').waitFor();
  await screenshotBothSchemes(page, 'wall-empty');

  const box = page.getByLabel('Post text');
  const kind = (label) => page.getByRole('radiogroup', { name: 'Type' }).getByRole('radio', { name: label, exact: true });
  for (const [label, text] of [['Post', 'a plain post'], ['Thought', 'a quick thought']]) {
    await kind(label).click();
    await box.fill(text);
    await page.getByRole('button', { name: 'Publish' }).click();
    await page.getByText(`${label} published!`).waitFor();
  }
  // A type promises its medium: no Image, Video or Audio post without a file of its kind.
  for (const [label, refusal] of [
    ['Image', 'Add an image to publish an Image post'],
    ['Video', 'Add a video to publish a Video post'],
    ['Audio', 'Add an audio file to publish an Audio post'],
  ]) {
    await kind(label).click();
    await box.fill('a tune');
    await page.getByRole('button', { name: 'Publish' }).click();
    await page.getByText(refusal).waitFor();
    await page.getByRole('button', { name: 'Cancel' }).click();
  }
  assert.equal(await cards(page).count(), 2);
  await app.call('create_post', { contentType: 'audio', contentText: 'a tune' });
  await page.reload();
  await cards(page).filter({ hasText: 'a tune' }).waitFor();

  // A thought refuses text beyond 280; a longer post switched to a thought
  // cannot be published.
  await kind('Thought').click();
  await box.fill('x'.repeat(280));
  await page.getByText('280/280').waitFor();
  await box.pressSequentially('y');
  assert.equal((await box.inputValue()).length, 280);
  // A paste past the limit is cut to it, and said.
  await box.fill('');
  await box.fill('w'.repeat(300));
  await page.getByText('Thoughts are limited to 280 characters: the pasted text was cut').waitFor();
  assert.equal(await box.inputValue(), 'w'.repeat(280));
  await box.fill('');
  await kind('Post').click();
  await box.fill('z'.repeat(300));
  await kind('Thought').click();
  await page.getByRole('button', { name: 'Publish' }).click();
  await page.getByText('Thoughts must be 280 characters or less').waitFor();
  await page.getByRole('button', { name: 'Cancel' }).click();

  // Markup stored by anyone shows as text.
  await app.call('create_post', { contentType: 'text', contentText: '<img src=x onerror="window.pwned=1"><b>bold?</b>' });
  await page.reload();
  await page.getByText('<b>bold?</b>', { exact: false }).waitFor();
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  assert.equal(await cards(page).count(), 4);
  // Ages read as in the feed, with the exact time as a tooltip.
  const age = cards(page).first().getByText('Just now', { exact: true });
  assert.match(await age.getAttribute('title'), /\d/);
  await screenshotBothSchemes(page, 'wall-list');
  assert.deepEqual(await seriousViolations(page), []);

  // Filters.
  const filter = (label) => page.getByRole('radiogroup', { name: 'Filter' }).getByRole('radio', { name: label, exact: true });
  await filter('Thoughts').click();
  assert.equal(await cards(page).count(), 1);
  await filter('Videos').click();
  await page.getByText('No videos yet').waitFor();
  await filter('Audio').click();
  assert.equal(await cards(page).count(), 1);
  await filter('All').click();

  // Likes live in memory only.
  const quick = cards(page).filter({ hasText: 'a quick thought' });
  await quick.getByRole('button', { name: 'Like, 0 likes' }).click();
  await quick.getByRole('button', { name: 'Unlike, 1 likes' }).waitFor();

  // Edit: blank is refused, a change is stored.
  await quick.getByRole('button', { name: 'Post options' }).click();
  await page.getByRole('menuitem', { name: 'Edit post' }).click();
  const edit = page.getByLabel('Edit post');
  await edit.fill('   ');
  await page.getByRole('button', { name: 'Save changes' }).click();
  await page.getByText('Post cannot be empty').waitFor();
  await edit.fill('a better thought');
  await screenshotBothSchemes(page, 'wall-editing');
  await page.getByRole('button', { name: 'Save changes' }).click();
  await page.getByText('Post updated!').waitFor();

  // Delete.
  const plain = cards(page).filter({ hasText: 'a plain post' });
  await plain.getByRole('button', { name: 'Post options' }).click();
  await page.getByRole('menuitem', { name: 'Delete post' }).click();
  // Deleting asks first; Escape keeps the post.
  const ask = page.getByRole('alertdialog', { name: 'Delete Post' });
  await ask.waitFor();
  // It sits over the whole page, centred, as the chat's confirmations do.
  assert.deepEqual(await ask.locator('..').boundingBox(), { x: 0, y: 0, width: 1280, height: 800 });
  const card = await ask.boundingBox();
  assert.ok(Math.abs(card.x + card.width / 2 - 640) < 2 && Math.abs(card.y + card.height / 2 - 400) < 2, JSON.stringify(card));
  await screenshotBothSchemes(page, 'wall-delete-confirm');
  await page.keyboard.press('Escape');
  await ask.waitFor({ state: 'detached' });
  await plain.getByRole('button', { name: 'Post options' }).click();
  await page.getByRole('menuitem', { name: 'Delete post' }).click();
  await ask.getByRole('button', { name: 'Delete' }).click();
  await page.getByText('Post deleted').waitFor();

  await page.reload();
  await cards(page).first().waitFor();
  assert.equal(await cards(page).count(), 3);
  await cards(page).filter({ hasText: 'a better thought' }).getByRole('button', { name: 'Like, 0 likes' }).waitFor();
  const mine = await app.call('get_my_posts', { limit: 50 });
  assert.deepEqual(mine.map((p) => p.contentText).sort(), ['<img src=x onerror="window.pwned=1"><b>bold?</b>', 'a better thought', 'a tune'].sort());
  assert.deepEqual(page.problems, []);
});

// A short WebM video, recorded from a canvas by the browser's own recorder.
async function webm(page) {
  const bytes = await page.evaluate(async () => {
    const canvas = document.createElement('canvas');
    canvas.width = 64;
    canvas.height = 48;
    const paint = canvas.getContext('2d');
    const recorder = new MediaRecorder(canvas.captureStream(10), { mimeType: 'video/webm;codecs=vp8' });
    const parts = [];
    recorder.ondataavailable = (e) => parts.push(e.data);
    const stopped = new Promise((resolve) => (recorder.onstop = resolve));
    recorder.start();
    for (let f = 0; f < 8; f++) {
      paint.fillStyle = `hsl(${f * 45} 80% 50%)`;
      paint.fillRect(0, 0, 64, 48);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    recorder.stop();
    await stopped;
    return [...new Uint8Array(await new Blob(parts).arrayBuffer())];
  });
  return Buffer.from(bytes);
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// The media drawn in `scope`'s cards, once they are as `expected` (in any
// order: two posts of one second may stand either way round): each audio and
// video element by name, whether it opened and can play (and for a video,
// has a picture; for audio, a player no taller than a control bar), and each
// picture by name with whether it decoded.
async function drawnMedia(scope, expected) {
  const order = (list) => [...list].sort((x, y) => JSON.stringify(x).localeCompare(JSON.stringify(y)));
  expected = order(expected);
  const read = async () =>
    order(await scope.evaluateAll((cards) =>
      cards.flatMap((c) =>
        [...c.querySelectorAll('audio, video, img[alt$=".png"], img[alt="Shared image"]')].map((m) =>
          m.localName === 'img'
            ? { element: 'img', name: m.alt, ok: m.naturalWidth > 0 }
            : {
                element: m.localName,
                name: m.getAttribute('aria-label'),
                ok: m.readyState >= 1 && m.duration > 0 && !m.error && (m.localName === 'audio' ? m.getBoundingClientRect().height < 80 : m.videoWidth > 0),
              },
        ),
      ),
    ));
  let seen;
  await until('the media drawn', async () => JSON.stringify((seen = await read())) === JSON.stringify(expected), 20000).catch(() => {});
  assert.deepEqual(seen, expected);
}

test("attachments: the size limit; a picture, a clip and a tune each drawn by its kind after navigation and reload, and on a friend's feed once fetched", async () => {
  const { app, info } = await person(instances, 'Ines');
  const page = await wallPage(app);
  const choose = async (button, { name, buffer }) => {
    const path = join(files, name);
    writeFileSync(path, buffer);
    const chooser = page.waitForEvent('filechooser');
    await page.getByRole('button', { name: button }).click();
    await (await chooser).setFiles(path);
  };
  await choose('Add image', { name: 'big.png', mimeType: 'image/png', buffer: png(10485761) });
  await page.getByText('File size must be less than 10MB').waitFor();
  await choose('Add image', { name: 'limit.png', mimeType: 'image/png', buffer: png(10485760) });
  await page.getByText('Image added!').waitFor();
  await page.getByRole('button', { name: 'Remove limit.png' }).click();
  // A picture is not a video, whatever button chose it: refused by its
  // bytes, with nothing attached.
  await choose('Add video', { name: 'photo.png', buffer: png(300) });
  await page.getByText('photo.png is not a video. Choose an MP4, WebM, Matroska, Ogg or AVI video.').waitFor();
  assert.equal(await page.getByRole('list', { name: 'Attachments' }).count(), 0);
  assert.equal(await page.getByText('Video added!').count(), 0);
  await screenshotBothSchemes(page, 'wall-composer-not-a-video');

  const picture = png(200);
  const clip = await webm(page);
  const tune = wav(0.5);
  await page.getByRole('radio', { name: 'Thought', exact: true }).click();
  // A chosen file is attached once its bytes were checked.
  await choose('Add image', { name: 'dot.png', buffer: picture });
  await page.getByRole('button', { name: 'Remove dot.png' }).waitFor();
  assert.equal(await page.getByRole('radio', { name: 'Image', exact: true }).getAttribute('aria-checked'), 'true');
  await choose('Add video', { name: 'clip.webm', buffer: clip });
  await page.getByRole('button', { name: 'Remove clip.webm' }).waitFor();
  assert.equal(await page.getByRole('radio', { name: 'Video', exact: true }).getAttribute('aria-checked'), 'true');
  await screenshotBothSchemes(page, 'wall-composer-attachments');
  await page.getByRole('button', { name: 'Publish' }).click();
  await page.getByText('Video published!').waitFor();
  await page.getByLabel('Post text').fill('a tune for you');
  await choose('Add audio', { name: 'tune.wav', buffer: tune });
  await page.getByRole('button', { name: 'Remove tune.wav' }).waitFor();
  await page.getByRole('button', { name: 'Publish' }).click();
  await page.getByText('Audio published!').waitFor();

  // Each file is drawn by its own element, at once, after leaving the wall
  // and coming back, and after a reload; the player sits under the text.
  const expected = [
    { element: 'audio', name: 'tune.wav', ok: true },
    { element: 'img', name: 'dot.png', ok: true },
    { element: 'video', name: 'clip.webm', ok: true },
  ];
  await drawnMedia(cards(page), expected);
  await screenshotBothSchemes(page, 'wall-media-published');
  await page.goto(`${new URL(page.url()).origin}/#/feed`);
  await page.getByRole('heading', { name: 'Feed', exact: true }).waitFor();
  await page.goto(`${new URL(page.url()).origin}/#/wall`);
  await page.getByRole('heading', { name: 'My Wall' }).waitFor();
  await drawnMedia(cards(page), expected);

  await requireCommand(app, 'store_media_bytes');
  const asked = [];
  page.on('websocket', (ws) => ws.on('framesent', (f) => String(f.payload).includes('get_media_url') && asked.push(String(f.payload))));
  await page.reload();
  await drawnMedia(cards(page), expected);
  await until('the three files asked', () => asked.length >= 3);
  assert.equal(asked.length, 3);
  await screenshotBothSchemes(page, 'wall-media');
  assert.deepEqual(await seriousViolations(page), []);
  assert.deepEqual(page.problems, []);

  // A friend syncs: the files come from Ines, each row takes its file's type,
  // and the friend's feed draws them by their kind.
  const friend = await person(instances, 'Jory');
  await befriend(app, friend.info);
  await befriend(friend.app, info);
  await app.call('grant_permission', { subjectPeerId: friend.info.peerId, capability: 'wall_read' });
  for (const p of [app, friend.app]) await p.call('start_network');
  await friend.app.call('connect_to_peer', { multiaddr: await loopbackAddress(app) });
  await friend.app.waitForEvent((e) => e.type === 'peer_connected' && e.peer_id === info.peerId, 'Ines connected');
  await friend.app.call('sync_feed', { limit: 50 });
  const mine = await app.call('get_my_posts', { limit: 50 });
  await until('both posts with the friend', async () => (await friend.app.call('get_feed', {})).length === 2);
  const hashes = [sha256(picture), sha256(clip), sha256(tune)];
  await until('the files with the friend', async () => {
    await friend.app.call('preload_missing_media');
    return (await Promise.all(hashes.map((hash) => friend.app.call('has_media', { hash })))).every(Boolean);
  });
  // A row learns its type just after its file is stored.
  const rows = [];
  await until('the rows typed', async () => {
    rows.length = 0;
    for (const post of mine) rows.push(...(await friend.app.call('get_post_media', { postId: post.postId })));
    return rows.every((m) => m.mimeType !== '');
  });
  assert.deepEqual(
    rows.map((m) => [m.mediaHash, m.mediaType, m.mimeType]).sort(),
    [
      [hashes[0], 'image', 'image/png'],
      [hashes[1], 'video', 'video/webm'],
      [hashes[2], 'audio', 'audio/wav'],
    ].sort(),
  );

  const feed = await openPage(browser, friend.app);
  await feed.getByRole('navigation', { name: 'Main' }).waitFor();
  await feed.goto(`${new URL(feed.url()).origin}/#/feed`);
  const feedCards = feed.getByTestId('feed-card');
  await drawnMedia(feedCards, [
    { element: 'audio', name: 'Shared audio', ok: true },
    { element: 'img', name: 'Shared image', ok: true },
    { element: 'video', name: 'Shared video', ok: true },
  ]);
  assert.equal(await feedCards.filter({ hasText: 'a tune for you' }).locator('img[alt="Shared image"]').count(), 0);
  await screenshotBothSchemes(feed, 'feed-media');
  assert.deepEqual(feed.problems, []);

  // Rows that name a kind their bytes are not (the tune as a picture and as
  // a video) draw nothing at all.
  const odd = await app.call('create_post', { contentType: 'text', contentText: 'not what it says' });
  for (const [kind, name] of [['image', 'fake.png'], ['video', 'fake.webm']]) {
    await app.call('add_post_media', {
      params: { postId: odd.postId, mediaHash: hashes[2], mediaType: kind, mimeType: `${kind}/png`, fileName: name, fileSize: tune.length },
    });
  }
  await page.reload();
  const oddCard = cards(page).filter({ hasText: 'not what it says' });
  await oddCard.waitFor();
  await until('the checks ended', async () => (await oddCard.getByTestId('media-placeholder').count()) === 0);
  assert.equal(await oddCard.locator('img, video, audio').count(), 0);
  await drawnMedia(cards(page), expected);
  assert.deepEqual(page.problems, []);

  // A picture whose stored bytes Ines no longer has: the friend's fetch is
  // refused, and her own card says so under the picture.
  const worn = png(400);
  const wornHash = await app.call('store_media_bytes', { data: [...worn], mimeType: 'image/png' });
  const wornPost = await app.call('create_post', { contentType: 'image', contentText: 'worn out', visibility: 'contacts' });
  await app.call('add_post_media', {
    params: { postId: wornPost.postId, mediaHash: wornHash, mediaType: 'image', mimeType: 'image/png', fileName: 'worn.png', fileSize: worn.length },
  });
  writeFileSync(storedMediaFile(app, wornHash), png(401));
  await page.reload();
  const wornCard = cards(page).filter({ hasText: 'worn out' });
  await wornCard.waitFor();
  await friend.app.call('sync_feed', { limit: 50 });
  await until('the worn post with the friend', async () =>
    (await friend.app.call('get_feed', {})).some((p) => p.postId === wornPost.postId));
  await until('the friend refused the picture', async () => {
    await friend.app.call('preload_missing_media');
    return friend.app.networkEvents.some((e) => e.type === 'media_fetch_failed' && e.media_hash === wornHash);
  });
  const note = wornCard.getByRole('status').filter({ hasText: 'A contact could not fetch this file' });
  await note.waitFor();
  assert.equal(await cards(page).getByRole('status').filter({ hasText: 'A contact could not fetch this file' }).count(), 1);
  await screenshotBothSchemes(page, 'wall-media-not-served');
  assert.deepEqual(page.problems, []);
});

test('a long wall is reached by scrolling, page after page', async () => {
  const { app } = await person(instances, 'Lior');
  for (let i = 0; i < 120; i++) await app.call('create_post', { contentType: 'text', contentText: `post number ${i}` });
  const page = await wallPage(app);
  await page.getByText('post number 119', { exact: true }).waitFor();
  const scroller = page.locator('main > div').first();
  await until('the oldest post', async () => {
    await scroller.evaluate((el) => el.scrollBy(0, el.clientHeight));
    return page.getByText('post number 0', { exact: true }).isVisible();
  }, 60000);
  await screenshotBothSchemes(page, 'wall-scrolled');
  assert.deepEqual(page.problems, []);
});

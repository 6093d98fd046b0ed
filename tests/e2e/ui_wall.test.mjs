// The wall in the real page against the program: the five kinds and the
// thought limit, attachments and their size limit, edit and delete, filters,
// peer-safe text, likes that are not kept, and a long wall reached by
// scrolling.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { stopAll, until } from './lib/instance.mjs';
import { requireCommand, person } from './lib/people.mjs';
import { launchBrowser, openPage, screenshotBothSchemes, seriousViolations } from './lib/browser.mjs';
import { png } from './lib/media.mjs';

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

test('attachments: the size limit, a picture and a video kept after reload, each hash read once', async () => {
  const { app } = await person(instances, 'Ines');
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

  await page.getByRole('radio', { name: 'Thought', exact: true }).click();
  await choose('Add image', { name: 'dot.png', mimeType: 'image/png', buffer: png(200) });
  assert.equal(await page.getByRole('radio', { name: 'Image', exact: true }).getAttribute('aria-checked'), 'true');
  const mp4 = Buffer.concat([Buffer.from([0, 0, 0, 0x18]), Buffer.from('ftypmp42'), Buffer.alloc(64)]);
  await choose('Add video', { name: 'clip.mp4', mimeType: 'video/mp4', buffer: mp4 });
  assert.equal(await page.getByRole('radio', { name: 'Video', exact: true }).getAttribute('aria-checked'), 'true');
  await screenshotBothSchemes(page, 'wall-composer-attachments');
  await page.getByRole('button', { name: 'Publish' }).click();
  await page.getByText('Video published!').waitFor();

  await requireCommand(app, 'store_media_bytes');
  const asked = [];
  page.on('websocket', (ws) => ws.on('framesent', (f) => String(f.payload).includes('get_media_url') && asked.push(String(f.payload))));
  await page.reload();
  const card = cards(page).first();
  await card.getByRole('img', { name: 'dot.png' }).waitFor();
  await card.locator('video[aria-label="clip.mp4"]').waitFor();
  await until('both media asked', () => asked.length >= 2);
  assert.equal(asked.length, 2);
  await screenshotBothSchemes(page, 'wall-media');
  assert.deepEqual(await seriousViolations(page), []);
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

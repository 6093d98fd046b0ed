// The boards view in the real page against the program: the join state, a
// bad relay address answered in the backend's words, and, when the program
// carries the board commands, a community relay double: tabs, posting,
// deleting, a forged post left out and a malformed answer in the banner.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { stopAll, until } from './lib/instance.mjs';
import { requireCommand, person } from './lib/people.mjs';
import { launchBrowser, openPage, screenshotBothSchemes, seriousViolations } from './lib/browser.mjs';

let browser;
const instances = [];

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await stopAll(instances);
});

async function boardsPage(app) {
  const page = await openPage(browser, app);
  await page.getByRole('navigation', { name: 'Main' }).waitFor();
  await page.goto(`${new URL(page.url()).origin}/#/boards`);
  await page.getByRole('heading', { name: 'Community Boards' }).waitFor();
  return page;
}

test('the join state and bad addresses', async () => {
  const { app } = await person(instances, 'Oda');
  const page = await boardsPage(app);
  await requireCommand(app, 'get_communities');
  await page.getByRole('heading', { name: 'Join a Community' }).waitFor();
  await screenshotBothSchemes(page, 'boards-join');
  assert.deepEqual(await seriousViolations(page), []);

  const field = page.getByLabel('Relay address');
  const join = page.getByRole('button', { name: 'Join', exact: true });
  await field.fill('   ');
  assert.equal(await join.isDisabled(), true);
  // A typo is named, once, under the field; typing again clears it.
  for (const [address, answer] of [
    ['not an address', 'Failed to join: Invalid address: it must start with "/", as in /ip4/192.0.2.1/tcp/4001/p2p/12D3Koo...'],
    ['/ip4/127.0.0.1/tpc/4001', 'Failed to join: Invalid address: "tpc" is not a known protocol'],
    ['/ip4/127.0.0.300/tcp/1', 'Failed to join: Invalid address: "127.0.0.300" after "ip4" is not an IPv4 address'],
    ['/ip4/127.0.0.1/tcp/', 'Failed to join: Invalid address: "tcp" must be followed by a port number'],
    ['/ip4/127.0.0.1/tcp/1', 'Failed to join: Address must contain peer ID (/p2p/...)'],
  ]) {
    await field.fill(address);
    await join.click();
    await page.getByRole('alert').filter({ hasText: answer }).waitFor();
    assert.equal(await page.getByText(answer, { exact: true }).count(), 1, address);
    assert.equal(await page.locator('[data-rht-toaster]').getByText(/Failed to join/).count(), 0, address);
    assert.equal(await field.getAttribute('aria-invalid'), 'true');
    // The text stays to be mended.
    assert.equal(await field.inputValue(), address);
  }
  await screenshotBothSchemes(page, 'boards-join-refused');
  assert.deepEqual(await seriousViolations(page), []);
  await field.press('End');
  await field.type('/p2p/');
  assert.equal(await page.getByText(/^Failed to join/).count(), 0);
  assert.equal(await field.getAttribute('aria-invalid'), 'false');
  assert.deepEqual(page.problems, []);
});

// The board issue's relay double, when this tree has it.
const relayDouble = existsSync(join(dirname(fileURLToPath(import.meta.url)), 'lib', 'community_relay.mjs'))
  ? await import('./lib/community_relay.mjs')
  : null;

test('a community relay: tabs default first, posts as text, own delete, forged and malformed answers', async (t) => {
  if (!relayDouble) {
    t.skip('no community relay double in this tree');
    return;
  }
  const r = await relayDouble.startCommunityRelay();
  t.after(() => r.stop());
  const { app } = await person(instances, 'Pim', { OSTREL_PUBLIC_RELAYS: r.address });
  await app.call('start_network');
  await app.waitForEvent((e) => e.type === 'board_list_received' && e.relay_peer_id === r.relayId, 'the auto-join');
  const page = await boardsPage(app);

  const short = `${r.relayId.slice(0, 8)}...${r.relayId.slice(-6)}`;
  const row = page.getByRole('complementary', { name: 'Communities' }).getByRole('button', { name: `${short} ${short}`, exact: true });
  await row.click();
  await page.getByRole('tab', { name: 'General' }).waitFor();
  assert.deepEqual(await page.getByRole('tab').allTextContents(), ['General', 'Zeta', 'random']);
  assert.equal(await page.getByRole('tab', { name: 'General' }).getAttribute('aria-selected'), 'true');
  await page.getByText('No posts yet. Be the first to post!').waitFor();

  const text = 'hello <i>board</i>';
  const box = page.getByLabel('Board post', { exact: true });
  await box.fill(`  ${text}  `);
  await box.press('Control+Enter');
  await page.getByText('Post submitted').waitFor();
  assert.equal(await box.inputValue(), '');
  const mine = page.getByTestId('board-post').filter({ hasText: text });
  await mine.waitFor();
  assert.equal(await page.locator('i', { hasText: 'board' }).count(), 0);
  await screenshotBothSchemes(page, 'boards-posts');
  assert.deepEqual(await seriousViolations(page), []);

  // A post forged by the relay in the author's name is not shown.
  r.faults.get_board_posts = 'forged_post';
  await page.getByRole('button', { name: 'Refresh' }).click();
  await app.waitForEvent((e) => e.type === 'board_posts_received', 'the forged page');
  await page.getByRole('button', { name: 'Refresh' }).click();
  await mine.waitFor();
  assert.equal(await page.getByText('forged by the relay').count(), 0);

  // A malformed answer: the relay's failure in the banner.
  r.faults.get_board_posts = 'byte_signature';
  await page.getByRole('button', { name: 'Refresh' }).click();
  await page.getByRole('alert').filter({ hasText: 'Failed to reach relay: invalid type: byte array, expected a sequence' }).waitFor();
  await screenshotBothSchemes(page, 'boards-banner');
  delete r.faults.get_board_posts;

  // Own delete: gone at once and after the relay's answer.
  await mine.getByRole('button', { name: 'Delete post' }).click();
  await page.getByText('Delete requested').waitFor();
  assert.equal(await mine.count(), 0);
  await until('the relay answered the delete', () => r.state.posts.some((p) => p.deleted_at != null));
  await page.getByRole('tab', { name: 'General' }).click();
  await page.getByText('No posts yet. Be the first to post!').waitFor();

  // Leaving the only community returns to the join state.
  await row.hover();
  await page.getByRole('button', { name: /^Leave community/ }).click();
  await page.getByText('Left community').waitFor();
  await page.getByRole('heading', { name: 'Join a Community' }).waitFor();

  // A join is not called a success before the relay answers: a peer without
  // boards gets no word of success, and its card says why, in full.
  const plain = await relayDouble.startCommunityRelay({ plain: true, seed: 9 });
  t.after(() => plain.stop());
  const field = page.getByLabel('Relay address');
  const toasts = page.locator('[data-rht-toaster]');
  await field.fill(plain.address);
  await page.getByRole('button', { name: 'Join', exact: true }).click();
  const plainShort = `${plain.relayId.slice(0, 8)}...${plain.relayId.slice(-6)}`;
  const failed = page.getByRole('complementary', { name: 'Communities' }).getByRole('alert');
  await failed.filter({ hasText: /^Join failed: Failed to reach relay: / }).waitFor();
  assert.equal(await failed.evaluate((el) => el.scrollWidth <= el.clientWidth && el.scrollHeight <= el.clientHeight), true);
  assert.equal(await toasts.getByText(/Joined community|Community added/).count(), 0);
  await page.getByRole('complementary', { name: 'Communities' }).getByText(plainShort).first().waitFor();
  await screenshotBothSchemes(page, 'boards-join-failed');
  // The community relay answers with its boards: then it is joined.
  const mark = app.networkEvents.length;
  await field.fill(r.address);
  await page.getByRole('button', { name: 'Join', exact: true }).click();
  await toasts.getByText('Joined community').waitFor();
  assert.ok(app.networkEvents.slice(mark).some((e) => e.type === 'board_list_received' && e.relay_peer_id === r.relayId));
  assert.deepEqual(page.problems, []);
});

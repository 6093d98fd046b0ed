// The boards view in the real page against the program: the join state, a
// bad relay address answered in the backend's words, and, when the program
// carries the board commands and a community relay is at hand
// (OSTREL_TEST_COMMUNITY_RELAY), joining, tabs, posting and deleting.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { stopAll, until } from './lib/instance.mjs';
import { hasCommand, person } from './lib/people.mjs';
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
  const joinable = await hasCommand(app, 'get_communities');
  if (joinable) await page.getByRole('heading', { name: 'Join a Community' }).waitFor();
  await screenshotBothSchemes(page, 'boards-join');
  assert.deepEqual(await seriousViolations(page), []);

  const field = page.getByLabel('Relay address');
  const join = page.getByRole('button', { name: 'Join', exact: true });
  await field.fill('   ');
  assert.equal(await join.isDisabled(), true);
  if (!joinable) {
    // The program has no board commands yet: the failure is told, nothing breaks.
    await field.fill('/ip4/127.0.0.1/tcp/1');
    await join.click();
    await page.getByText(/^Failed to join: /).waitFor();
    assert.deepEqual(page.problems, []);
    return;
  }
  for (const [address, answer] of [
    ['not an address', /^Failed to join: Invalid address: /],
    ['/ip4/127.0.0.1/tcp/1', 'Failed to join: Address must contain peer ID (/p2p/...)'],
  ]) {
    await field.fill(address);
    await join.click();
    await page.getByText(answer).first().waitFor();
  }
  await screenshotBothSchemes(page, 'boards-join-refused');
  assert.deepEqual(page.problems, []);
});

test('join a community, tabs default first, post, delete own post', async (t) => {
  const relay = process.env.OSTREL_TEST_COMMUNITY_RELAY;
  const { app, info } = await person(instances, 'Pim');
  if (!relay || !(await hasCommand(app, 'get_communities'))) {
    t.skip('no community relay or board commands here');
    return;
  }
  await app.call('start_network');
  const page = await boardsPage(app);
  await page.getByLabel('Relay address').fill(relay);
  await page.getByRole('button', { name: 'Join', exact: true }).click();
  await page.getByText('Joined community').waitFor();
  const row = page.getByRole('complementary', { name: 'Communities' }).getByRole('button').first();
  await until('the boards of the relay', async () => {
    await row.click();
    return (await page.getByRole('tab').count()) > 0;
  }, 60000);
  assert.equal(await page.getByRole('tab').first().getAttribute('aria-selected'), 'true');

  const text = `hello <i>board</i> ${Date.now()}`;
  await page.getByLabel('Board post').fill(text);
  await page.getByLabel('Board post').press('Control+Enter');
  await page.getByText('Post submitted').waitFor();
  const mine = page.getByTestId('board-post').filter({ hasText: text });
  await until('the post after a sync', async () => {
    if ((await mine.count()) > 0) return true;
    await page.getByRole('button', { name: 'Refresh' }).click();
    return false;
  }, 60000);
  await screenshotBothSchemes(page, 'boards-posts');
  assert.deepEqual(await seriousViolations(page), []);
  await mine.getByRole('button', { name: 'Delete post' }).click();
  await page.getByText('Delete requested').waitFor();
  await until('the post gone after reloads', async () => {
    await page.getByRole('button', { name: 'Refresh' }).click();
    await page.getByRole('button', { name: 'Refresh' }).isEnabled();
    return (await mine.count()) === 0;
  }, 60000);
  assert.ok(info.peerId);
  assert.deepEqual(page.problems, []);
});

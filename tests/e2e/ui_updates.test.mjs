// The update flow in the real page against a loopback release server: the
// check shows the offered release, "Later" downloads nothing, "Update" shows
// the download's progress and leaves the verified file in Downloads, a
// tampered package shows its error and leaves nothing, a failing check shows
// its cause. Dialogs are answered headless, in order, and read from the log.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

import { Instance, until } from './lib/instance.mjs';
import { launchBrowser, openPage, screenshotBothSchemes, seriousViolations } from './lib/browser.mjs';
import { makeSigningKey, startReleaseServer } from './lib/release.mjs';

const key = makeSigningKey();
let releases;
let app;
let browser;
let page;

before(async () => {
  releases = await startReleaseServer(key);
  app = new Instance({
    name: 'ui-updates',
    env: {
      OSTREL_PUBLIC_RELAYS: '',
      OSTREL_UPDATE_ENDPOINT: `${releases.base}/latest.json`,
      OSTREL_UPDATE_PUBKEY: key.pubkeyText,
      // Later; Update and the "downloaded" message; Update (tampered); the "no update" message.
      OSTREL_DIALOG_ANSWERS: 'Later,Update,ok,Update,ok',
    },
  });
  await app.start();
  await app.call('create_identity', { request: { displayName: 'Update Person', passphrase: 'update words' } });
  browser = await launchBrowser();
  page = await openPage(browser, app);
  await page.getByRole('navigation', { name: 'Main' }).waitFor();
  await page.goto(`${new URL(page.url()).origin}/#/settings`);
  await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: /^Updates/ }).click();
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await releases?.close();
});

const downloads = () => {
  const dir = join(app.env.HOME, 'Downloads');
  return existsSync(dir) ? readdirSync(dir) : [];
};

// The dialogs the program showed, as "title|message|answer", in order.
function dialogs() {
  const dir = join(app.env.XDG_DATA_HOME, 'io.ostrel.desktop', 'logs');
  const lines = readdirSync(dir).flatMap((f) => readFileSync(join(dir, f), 'utf8').split('\n'));
  return lines
    .filter((l) => l.includes('Dialog \\"'))
    .map((l) => JSON.parse(l).fields.message)
    .map((m) => m.match(/^Dialog "(.*)" \((?:question|message)\): "([\s\S]*)" answered (\w+)$/).slice(1).join('|'));
}

const check = async () => {
  await page.getByRole('button', { name: 'Check for Updates' }).click();
  await page.getByRole('button', { name: 'Check for Updates' }).waitFor();
};

test('a check shows the offered release; "Later" downloads nothing', async () => {
  releases.manifest = releases.release();
  await check();
  await page.getByText('Update available: v1.4.0').waitFor();
  const box = page.getByTestId('update-result');
  assert.match(await box.textContent(), /Update Available!Version v1\.4\.0Released: .*Release Notes:Faster sync/);
  await screenshotBothSchemes(page, 'updates-available');
  assert.deepEqual(await seriousViolations(page), []);

  await page.getByRole('button', { name: 'Install Update' }).click();
  await until('the question', () => dialogs().length === 1);
  await page.getByRole('button', { name: 'Install Update' }).waitFor();
  assert.deepEqual(dialogs(), [
    'Update Available|A new version of Ostrel is available!\n\nCurrent: 1.3.0\nNew: 1.4.0\n\nFaster sync\n\nWould you like to update now?|no',
  ]);
  assert.deepEqual(downloads(), []);
});

test('"Update" shows the progress and leaves the verified file in Downloads', async () => {
  let release;
  releases.hold = new Promise((r) => (release = r));
  await page.getByRole('button', { name: 'Install Update' }).click();
  const bar = page.getByRole('progressbar', { name: 'Download progress' });
  await page.waitForFunction(() => document.querySelector('[role=progressbar]')?.getAttribute('aria-valuenow') === '50');
  await page.getByText('Installing...').waitFor();
  await screenshotBothSchemes(page, 'updates-downloading');
  assert.deepEqual(await seriousViolations(page), []);
  release();
  await bar.waitFor({ state: 'detached' });
  releases.hold = null;

  assert.deepEqual(downloads(), ['ostrel-1.4.0.tar.gz']);
  assert.deepEqual(readFileSync(join(app.env.HOME, 'Downloads', 'ostrel-1.4.0.tar.gz')), releases.packageBytes);
  const path = join(app.env.HOME, 'Downloads', 'ostrel-1.4.0.tar.gz');
  assert.deepEqual(dialogs().slice(1), [
    'Update Available|A new version of Ostrel is available!\n\nCurrent: 1.3.0\nNew: 1.4.0\n\nFaster sync\n\nWould you like to update now?|yes',
    `Update Downloaded|Ostrel v1.4.0 was downloaded and its signature verified.\n\nSaved to: ${path}\n\nInstall it from there, then start Ostrel again.|ok`,
  ]);
  assert.deepEqual(page.problems, []);
});

test('a tampered package shows its error and leaves no file', async () => {
  releases.package = Buffer.from(releases.packageBytes);
  releases.package[7] ^= 1;
  await page.getByRole('button', { name: 'Install Update' }).click();
  const error = page.getByRole('alert').filter({ hasText: 'Failed to install update' });
  await error.waitFor();
  assert.equal(await error.textContent(), 'Failed to install update: signature verification failed: the signature does not match the file');
  await screenshotBothSchemes(page, 'updates-install-failed');
  assert.deepEqual(downloads(), ['ostrel-1.4.0.tar.gz']);
  assert.equal(dialogs().length, 4);
  releases.package = releases.packageBytes;
});

test('no update at install time says so; a release no newer hides "Install Update"', async () => {
  releases.manifest = releases.release({ version: '1.3.0' });
  await page.getByRole('button', { name: 'Install Update' }).click();
  await until('the message', () => dialogs().length === 5);
  await page.getByRole('button', { name: 'Install Update' }).waitFor();
  assert.deepEqual(dialogs().slice(4), ['Ostrel Update|No update available|ok']);

  await check();
  await page.getByText("You're running the latest version").waitFor();
  assert.equal(await page.getByRole('button', { name: 'Install Update' }).count(), 0);
  await screenshotBothSchemes(page, 'updates-latest');
});

test('a failing check shows the cause and clears the earlier result', async () => {
  for (const [manifest, cause] of [
    ['x'.repeat(70 * 1024), /^Failed to check for updates: .*larger than 65536 bytes/],
    ['{"version":', /^Failed to check for updates: .*not a JSON object/],
  ]) {
    releases.manifest = manifest;
    await check();
    const box = page.getByRole('alert').filter({ hasText: 'Failed to check for updates' });
    await box.waitFor();
    assert.match(await box.textContent(), cause);
    assert.equal(await page.getByTestId('update-result').count(), 0);
  }
  await screenshotBothSchemes(page, 'updates-check-failed');
  assert.deepEqual(await seriousViolations(page), []);
});

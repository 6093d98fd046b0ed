// The deployment templates in the network view's Advanced section, saved by
// the real program into Downloads, and copied to the clipboard when that
// folder cannot be written.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { stopAll } from './lib/instance.mjs';
import { person } from './lib/people.mjs';
import { launchBrowser, openPage, screenshotBothSchemes, seriousViolations } from './lib/browser.mjs';

const templates = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'ui', 'src', 'templates');
let browser;
const instances = [];

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await stopAll(instances);
});

test('both templates land in Downloads by name; an unwritable Downloads fills the clipboard', async () => {
  const { app } = await person(instances, 'Tess');
  const page = await openPage(browser, app);
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await page.getByRole('navigation', { name: 'Main' }).waitFor();
  await page.goto(`${new URL(page.url()).origin}/#/network`);
  await page.getByRole('button', { name: 'Advanced' }).click();
  await page.getByText('Deploy Your Own Server').waitFor();
  await page.getByTestId('server-templates').scrollIntoViewIfNeeded();
  await screenshotBothSchemes(page, 'network-templates');
  assert.deepEqual(await seriousViolations(page), []);

  const downloads = join(app.env.HOME, 'Downloads');
  for (const [button, file, label] of [
    ['Download Relay Template', 'ostrel-relay-cloudformation.yaml', 'Relay template'],
    ['Download Community Template', 'ostrel-community-relay-cloudformation.yaml', 'Community template'],
  ]) {
    await page.getByRole('button', { name: button }).click();
    await page.getByText(`${label} saved to ${join(downloads, file)}`).waitFor();
    assert.equal(readFileSync(join(downloads, file), 'utf8'), readFileSync(join(templates, file), 'utf8'));
  }

  // A file where the folder should be: nothing can be written there.
  rmSync(downloads, { recursive: true, force: true });
  writeFileSync(downloads, '');
  await page.getByRole('button', { name: 'Download Relay Template' }).click();
  await page.getByText('Relay template copied to clipboard! Paste it into a .yaml file.').waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), readFileSync(join(templates, 'ostrel-relay-cloudformation.yaml'), 'utf8'));
  assert.equal(existsSync(join(app.dataDir, 'ostrel-relay-cloudformation.yaml')), false);
  assert.deepEqual(page.problems, []);
});

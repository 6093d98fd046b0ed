// The real page in Debian's chromium, driven by playwright-core, against
// instances of the program (tests/e2e/lib/instance.mjs). Screenshots go to
// OSTREL_SCREENS (under the build tree); axe reports serious violations.
import { createRequire } from 'node:module';
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const uiDir = process.env.OSTREL_UI_DIR ?? join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'ui');
const require = createRequire(join(uiDir, 'package.json'));
const { chromium } = require('playwright-core');
const { default: AxeBuilder } = require('@axe-core/playwright');

export const chromiumArgs = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const executablePath = process.env.CHROMIUM ?? '/usr/bin/chromium';
const screens = process.env.OSTREL_SCREENS ?? join(tmpdir(), 'ostrel-screens');
mkdirSync(screens, { recursive: true });

// A browser with a fresh profile of its own. With a command prefix (for
// example ['ip', 'netns', 'exec', ns]) the browser runs under it, so it
// reaches the loopback of programs started under the same prefix.
export async function launchBrowser({ prefix = [] } = {}) {
  if (prefix.length === 0) return chromium.launch({ executablePath, args: chromiumArgs });
  const dir = mkdtempSync(join(tmpdir(), 'ostrel-chromium-under-'));
  const wrapper = join(dir, 'chromium');
  const quoted = [...prefix, executablePath].map((w) => `'${w.replaceAll("'", "'\\''")}'`).join(' ');
  writeFileSync(wrapper, `#!/bin/sh\nexec ${quoted} "$@"\n`);
  chmodSync(wrapper, 0o755);
  const browser = await chromium.launch({ executablePath: wrapper, args: chromiumArgs });
  browser.on('disconnected', () => rmSync(dir, { recursive: true, force: true }));
  return browser;
}

// A persistent profile in a fresh folder, so local storage outlives a page
// reopened on the same origin. Answers { context, close }.
export async function launchPersistent() {
  const dir = mkdtempSync(join(tmpdir(), 'ostrel-chromium-'));
  const context = await chromium.launchPersistentContext(dir, { executablePath, args: chromiumArgs, viewport: { width: 1280, height: 800 } });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A free loopback port for a program that must keep its origin across runs.
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Opens the instance's page address in a new page of `owner` (a browser or a
// context) and collects page errors into page.problems.
export async function openPage(owner, instance, { colorScheme = 'light' } = {}) {
  const page = 'newContext' in owner ? await (await owner.newContext({ viewport: { width: 1280, height: 800 } })).newPage() : await owner.newPage();
  await page.emulateMedia({ colorScheme });
  page.problems = [];
  page.on('pageerror', (e) => page.problems.push(String(e)));
  await page.goto(instance.bridge.url);
  return page;
}

// Saves a full-window screenshot as <name>.png.
export async function screenshot(page, name) {
  await page.waitForTimeout(250); // let entry animations settle
  await page.screenshot({ path: join(screens, `${name}.png`) });
}

// Screenshots in both colour schemes; the page's theme is "system" unless
// the test set another.
export async function screenshotBothSchemes(page, name) {
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await screenshot(page, `${name}-${scheme}`);
  }
  await page.emulateMedia({ colorScheme: 'light' });
  await page.waitForTimeout(400); // colour transitions end before anything reads colours
}

// Waits for the page's finite animations (entries, fades) to finish.
export async function settleAnimations(page) {
  await page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
        .map((a) => a.finished.catch(() => {})),
    ),
  );
}

// Serious and critical accessibility violations of what the page shows.
export async function seriousViolations(page) {
  // A toast is held while it is judged (the pointer on it pauses its time),
  // so it does not start fading out while a slow machine runs the checks.
  // Toasts only: the sidebar's status line is a status too.
  const toast = page.locator('[data-rht-toaster] [role=status]').first();
  const held = (await toast.isVisible()) && (await toast.hover({ timeout: 2000 }).then(() => true, () => false));
  // Colours are judged at rest: a toast still fading in has too little contrast.
  await settleAnimations(page);
  const result = await new AxeBuilder({ page }).analyze();
  if (held) await page.mouse.move(0, 0);
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

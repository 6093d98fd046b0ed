// The real page in a browser against the real program, headless: the page
// shell and bundle load under the content security policy, the token leaves
// the address for the tab's session storage, and the page's origin may call
// commands over the WebSocket.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const require = createRequire(join(process.env.OSTREL_UI_DIR, 'package.json'));
const { chromium } = require('playwright-core');

const root = mkdtempSync(join(tmpdir(), 'ostrel-browser-'));
let proc;
let browser;
let bridge;

before(async () => {
  proc = spawn(process.env.OSTREL_BIN, ['--headless'], {
    env: { ...process.env, HOME: join(root, 'home'), XDG_DATA_HOME: join(root, 'xdg'), OSTREL_DATA_DIR: join(root, 'data') },
    stdio: 'ignore',
  });
  const file = join(root, 'data', 'bridge.json');
  for (let i = 0; i < 400 && !existsSync(file); i++) await new Promise((r) => setTimeout(r, 50));
  bridge = JSON.parse(readFileSync(file, 'utf8'));
  browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium', args: ['--no-sandbox'] });
});

after(async () => {
  await browser?.close();
  if (proc && proc.exitCode === null) {
    proc.kill('SIGTERM');
    await new Promise((r) => proc.once('exit', r));
  }
  rmSync(root, { recursive: true, force: true });
});

test('the page loads under its policy and keeps the token out of the address', async () => {
  const page = await browser.newPage();
  const problems = [];
  page.on('console', (m) => m.type() === 'error' && problems.push(m.text()));
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.goto(bridge.url);
  await page.waitForSelector('#root main', { state: 'attached' });

  assert.equal(await page.evaluate(() => location.hash), '');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('ostrel-bridge-token')), bridge.token);

  const answer = await page.evaluate(
    (token) =>
      new Promise((resolve, reject) => {
        const ws = new WebSocket(`ws://${location.host}/ipc/ws?token=${token}`);
        ws.onopen = () => ws.send(JSON.stringify({ id: 1, cmd: 'get_log_path', args: {} }));
        ws.onmessage = (m) => resolve(JSON.parse(m.data));
        ws.onerror = () => reject(new Error('websocket failed'));
      }),
    bridge.token,
  );
  assert.equal(answer.ok, true);
  assert.equal(answer.value, join(root, 'xdg', 'io.ostrel.desktop', 'logs'));
  assert.deepEqual(problems, []);
});

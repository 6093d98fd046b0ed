// Page speed in Debian's chromium against the real program, headless:
//   load   - page address to the painted unlock screen
//   unlock - Enter on the passphrase to the painted main layout
// each beside loading a static page of the same size (same byte counts of
// HTML, script and stylesheet, nothing to run) from a loopback server in the
// same run, as a ratio of medians; and the main script chunk's size beside
// the reference bundle size.
//
//   OSTREL_BIN=build/src/ostrel OSTREL_UI_DIR=ui OSTREL_DIST=build/ui/dist \
//     tests/interop/node_modules/.bin/node bench/ui_bench.mjs [rounds]
import { createServer } from 'node:http';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';

import { Instance } from '../tests/e2e/lib/instance.mjs';
import { launchBrowser } from '../tests/e2e/lib/browser.mjs';

const rounds = Number(process.argv[2] ?? 15);
const REFERENCE_BUNDLE = 592327;
const PASS = 'bench pass phrase';
const dist = process.env.OSTREL_DIST;

const assets = readdirSync(join(dist, 'assets'));
const size = (f) => statSync(join(dist, 'assets', f)).size;
const js = assets.filter((f) => f.endsWith('.js'));
const mainJs = js.sort((x, y) => size(y) - size(x))[0];
const css = assets.find((f) => f.endsWith('.css'));
const html = readFileSync(join(dist, 'index.html'), 'utf8');

// The static twin: a heading and the same number of bytes in inert files.
const filler = (n, open, close) => open + 'x'.repeat(Math.max(0, n - open.length - close.length)) + close;
const staticFiles = {
  '/': filler(html.length, '<!doctype html><html><head><link rel="stylesheet" href="/s.css"><script src="/s.js"></script></head><body><h1>Welcome Back</h1><!--', '--></body></html>'),
  '/s.js': filler(size(mainJs), '/*', '*/'),
  '/s.css': filler(size(css), '/*', '*/'),
};
const types = { '/': 'text/html', '/s.js': 'text/javascript', '/s.css': 'text/css' };
const server = createServer((req, res) => {
  const body = staticFiles[req.url];
  if (!body) return res.writeHead(404).end();
  res.writeHead(200, { 'Content-Type': types[req.url], 'Cache-Control': 'no-store' }).end(body);
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const staticUrl = `http://127.0.0.1:${server.address().port}/`;

const app = new Instance({ name: 'ui-bench', env: { OSTREL_PUBLIC_RELAYS: '' } });
await app.start();
await app.call('create_identity', { request: { displayName: 'Bench', passphrase: PASS } });
// No network start after unlock: the figure is the page's own work.
const browser = await launchBrowser();

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const results = { load: [], unlock: [], static: [] };

try {
  for (let i = 0; i < rounds; i++) {
    await app.call('lock_identity');
    const context = await browser.newContext();
    await context.addInitScript(() =>
      localStorage.setItem('ostrel-settings', JSON.stringify({ state: { autoStartNetwork: false }, version: 0 })),
    );
    const page = await context.newPage();
    let t = performance.now();
    await page.goto(app.bridge.url);
    await page.getByRole('heading', { name: 'Welcome Back' }).waitFor();
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
    results.load.push(performance.now() - t);

    await page.getByLabel('Passphrase', { exact: true }).fill(PASS);
    t = performance.now();
    await page.keyboard.press('Enter');
    await page.getByRole('navigation', { name: 'Main' }).waitFor();
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
    results.unlock.push(performance.now() - t);

    const twin = await context.newPage();
    t = performance.now();
    await twin.goto(staticUrl);
    await twin.getByRole('heading', { name: 'Welcome Back' }).waitFor();
    await twin.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
    results.static.push(performance.now() - t);
    await context.close();
  }
} finally {
  await browser.close();
  await app.stop();
  server.close();
}

const base = median(results.static);
const line = (name, ms) => `${name.padEnd(36)} ${ms.toFixed(1).padStart(8)} ms   x${(ms / base).toFixed(2)} of the static page`;
console.log(`rounds: ${rounds}`);
console.log(`${'static page of the same size'.padEnd(36)} ${base.toFixed(1).padStart(8)} ms`);
console.log(line('load to painted unlock screen', median(results.load)));
console.log(line('unlock to painted main layout', median(results.unlock)));
console.log(
  `main chunk ${mainJs}: ${size(mainJs)} bytes, x${(size(mainJs) / REFERENCE_BUNDLE).toFixed(2)} of the ${REFERENCE_BUNDLE}-byte reference bundle; stylesheet ${size(css)} bytes`,
);

// Link previews through the real program, headless, against a local HTTP
// server on 127.0.0.2 (allowed by OSTREL_LINK_PREVIEW_ALLOW): values read,
// addresses that are not global refused on every hop, schemes refused, large
// bodies cut, slow bodies timed out.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { Instance } from './lib/instance.mjs';

const app = new Instance({ name: 'preview', env: { OSTREL_LINK_PREVIEW_ALLOW: '127.0.0.2' } });
let server;
let base;
const drips = new Set();

const html = (head) => `<!doctype html><html><head>${head}</head><body>hi</body></html>`;
const routes = {
  '/page': (req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(html('<title> Fallback </title><meta property="og:title" content="Og &amp; Title">' +
      '<meta name="description" content="About"><meta property="og:image" content="/img.png">'));
  },
  '/js-image': (req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(html('<meta property="og:image" content="javascript:alert(1)"><title>J</title>'));
  },
  '/json': (req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end('{"title":"no"}');
  },
  '/missing': (req, res) => {
    res.writeHead(404, { 'Content-Type': 'text/html' });
    res.end('gone');
  },
  '/to-loopback': (req, res) => {
    res.writeHead(302, { Location: `http://127.0.0.1:${server.address().port}/page` });
    res.end();
  },
  '/to-file': (req, res) => {
    res.writeHead(302, { Location: 'file:///etc/passwd' });
    res.end();
  },
  '/big': (req, res) => {
    // 20 MB whose metadata after the first 512 KiB is never seen.
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.write('<title>Big</title>' + 'a'.repeat(600 * 1024) + '<meta name="description" content="late">');
    const chunk = 'b'.repeat(1 << 20);
    let left = 20;
    const more = () => {
      while (left > 0) {
        left -= 1;
        if (!res.write(chunk)) return res.once('drain', more);
      }
      res.end();
    };
    more();
    res.on('error', () => {});
  },
  '/drip': (req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.write('<title>slow</title>');
    const timer = setInterval(() => res.write(' '), 200);
    drips.add(timer);
    res.on('close', () => clearInterval(timer));
  },
};

// /hop/N redirects N times before the page.
const hop = (req, res) => {
  const n = Number(req.url.slice('/hop/'.length));
  if (n === 0) return routes['/page'](req, res);
  res.writeHead(302, { Location: `/hop/${n - 1}` });
  res.end();
};

before(async () => {
  server = createServer((req, res) => (req.url.startsWith('/hop/') ? hop : routes[req.url] ?? routes['/missing'])(req, res));
  await new Promise((resolve) => server.listen(0, '127.0.0.2', resolve));
  base = `http://127.0.0.2:${server.address().port}`;
  await app.start();
});
after(async () => {
  for (const t of drips) clearInterval(t);
  server.closeAllConnections();
  server.close();
  await app.stop();
});

const preview = (url) => app.command('fetch_link_preview', { url });
const failsWith = async (url, pattern) => {
  const r = await preview(url);
  assert.notEqual(r.status, 200, `${url} answered ${JSON.stringify(r.value)}`);
  assert.equal(typeof r.value, 'string');
  assert.match(r.value, pattern, url);
};

test('a page gives its preview with every key in order', async () => {
  const url = `${base}/page`;
  const got = await app.call('fetch_link_preview', { url });
  assert.deepEqual(Object.keys(got), ['url', 'title', 'description', 'image_url', 'site_name']);
  assert.deepEqual(got, { url, title: 'Og & Title', description: 'About', image_url: `${base}/img.png`, site_name: '127.0.0.2' });
  const js = await app.call('fetch_link_preview', { url: `${base}/js-image` });
  assert.equal(js.image_url, null);
  assert.equal(js.title, 'J');
  const json = await app.call('fetch_link_preview', { url: `${base}/json` });
  assert.deepEqual(json, { url: `${base}/json`, title: null, description: null, image_url: null, site_name: '127.0.0.2' });
  await failsWith(`${base}/missing`, /^HTTP error: 404 Not Found$/);
  assert.equal((await app.call('fetch_link_preview', { url: `${base}/hop/5` })).title, 'Og & Title');
  await failsWith(`${base}/hop/6`, /^Failed to fetch URL: .*redirects/);
});

test('addresses that are not global are refused, also after a redirect', async () => {
  const port = server.address().port;
  const refused = [
    [`http://127.0.0.1:${port}/page`, /^Failed to fetch URL: address not allowed: 127\.0\.0\.1$/],
    [`http://[::1]:${port}/page`, /^Failed to fetch URL: address not allowed: ::1$/],
    [`http://localhost:${port}/page`, /^Failed to fetch URL: address not allowed: (::1|127\.0\.0\.1)$/],
    ['http://169.254.169.254/latest/meta-data/', /^Failed to fetch URL: address not allowed: 169\.254\.169\.254$/],
    [`${base}/to-loopback`, /^Failed to fetch URL: address not allowed: 127\.0\.0\.1$/],
    [`${base}/to-file`, /^Failed to fetch URL: /],
  ];
  for (const [url, pattern] of refused) await failsWith(url, pattern);
});

test('links of other schemes are refused by scheme', async () => {
  const cases = [
    ['file:///etc/passwd', 'Unsupported URL scheme: file'],
    ['ftp://127.0.0.2/x', 'Unsupported URL scheme: ftp'],
    ['javascript:alert(1)', 'Unsupported URL scheme: javascript'],
    ['example.com', 'Invalid URL: relative URL without a base'],
  ];
  for (const [url, text] of cases) await failsWith(url, new RegExp(`^${text}$`));
});

test('a 20 MB body answers from its first 512 KiB; a drip-fed body times out', async () => {
  const big = await app.call('fetch_link_preview', { url: `${base}/big` });
  assert.equal(big.title, 'Big');
  assert.equal(big.description, null);
  await failsWith(`${base}/drip`, /^Failed to read response body: .*[Tt]imed? ?out/);
});

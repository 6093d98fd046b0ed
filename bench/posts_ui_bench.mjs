// The wall and the feed in Debian's chromium against the real program,
// headless, one run:
//   feed - the route to the first painted card with 1,000 contact posts stored
//   wall - the same with 50 own posts of two images each (text only when the
//          program has no media store)
// each beside a static page of the same texts as plain paragraphs served on
// loopback, as a ratio of medians; and the page's heap after ten visits of
// the wall beside the heap after one.
//
//   OSTREL_BIN=build/src/ostrel tests/interop/node_modules/.bin/node bench/posts_ui_bench.mjs [rounds]
import { createServer } from 'node:http';

import { Instance } from '../tests/e2e/lib/instance.mjs';
import { launchBrowser } from '../tests/e2e/lib/browser.mjs';
import { befriend } from '../tests/e2e/lib/chat.mjs';
import { png } from '../tests/e2e/lib/media.mjs';
import { hasCommand } from '../tests/e2e/lib/people.mjs';
import { storeReceivedPosts } from '../tests/e2e/lib/post_store.mjs';

const rounds = Number(process.argv[2] ?? 7);
const PASS = 'bench pass phrase';
const FEED_POSTS = 1000;
const WALL_POSTS = 50;
const text = (who, i) => `${who} post ${i}: a few words of ordinary length that a person might write about their day.`;

async function person(name) {
  const app = new Instance({ name, env: { OSTREL_PUBLIC_RELAYS: '' } });
  await app.start();
  const info = await app.call('create_identity', { request: { displayName: name, passphrase: PASS } });
  return { app, info };
}

// A reads B's 1,000 posts as a contact's; they are written into A's store
// while A is stopped, as received posts are kept.
const a = await person('bench-a');
const b = await person('bench-b');
await befriend(a.app, b.info);
await b.app.stop();
await a.app.end();
const base = Math.floor(Date.now() / 1000) - 10 * FEED_POSTS;
storeReceivedPosts(a.app, Array.from({ length: FEED_POSTS }, (_, i) => ({
  postId: `feed-${i}`, author: b.info.peerId, text: text('Contact', i), createdAt: base + i * 10,
})));
await a.app.start();
await a.app.call('unlock_identity', { passphrase: PASS });

const withMedia = await hasCommand(a.app, 'store_media_bytes');
for (let i = 0; i < WALL_POSTS; i++) {
  const { postId } = await a.app.call('create_post', { contentType: withMedia ? 'image' : 'text', contentText: text('Own', i) });
  if (!withMedia) continue;
  for (const k of [0, 1]) {
    const bytes = png(2000 + i * 2 + k);
    const hash = await a.app.call('store_media_bytes', { data: [...bytes], mimeType: 'image/png' });
    await a.app.call('add_post_media', {
      params: { postId, mediaHash: hash, mediaType: 'image', mimeType: 'image/png', fileName: `p${i}-${k}.png`, fileSize: bytes.length, sortOrder: k },
    });
  }
}

// The static twins: the same texts as paragraphs.
const page = (n, who) =>
  `<!doctype html><html><body><h1>Posts</h1>${Array.from({ length: n }, (_, i) => `<p>${text(who, i)}</p>`).join('')}</body></html>`;
const twins = { '/feed': page(FEED_POSTS, 'Contact'), '/wall': page(WALL_POSTS, 'Own') };
const server = createServer((req, res) => {
  const body = twins[req.url];
  if (!body) return res.writeHead(404).end();
  res.writeHead(200, { 'Content-Type': 'text/html', 'Cache-Control': 'no-store' }).end(body);
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const staticUrl = `http://127.0.0.1:${server.address().port}`;

const browser = await launchBrowser();
const median = (xs) => [...xs].sort((x, y) => x - y)[Math.floor(xs.length / 2)];
const painted = (p) => p.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
const results = { feed: [], wall: [], feedStatic: [], wallStatic: [] };

async function freshPage() {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.addInitScript(() =>
    localStorage.setItem('ostrel-settings', JSON.stringify({ state: { autoStartNetwork: false }, version: 0 })),
  );
  const p = await context.newPage();
  await p.goto(a.app.bridge.url);
  await p.getByRole('navigation', { name: 'Main' }).waitFor();
  return { p, context };
}

let heap = {};
try {
  for (let i = 0; i < rounds; i++) {
    for (const [view, card, key] of [['feed', 'feed-card', 'feed'], ['wall', 'wall-card', 'wall']]) {
      const { p, context } = await freshPage();
      const t = performance.now();
      await p.evaluate((v) => (location.hash = `#/${v}`), view);
      await p.getByTestId(card).first().waitFor();
      if (view === 'wall' && withMedia) await p.getByTestId(card).first().locator('img').first().waitFor();
      await painted(p);
      results[key].push(performance.now() - t);

      const twin = await context.newPage();
      const s = performance.now();
      await twin.goto(`${staticUrl}/${view}`);
      await twin.getByRole('heading', { name: 'Posts' }).waitFor();
      await painted(twin);
      results[`${key}Static`].push(performance.now() - s);
      await context.close();
    }
  }

  // Heap after one visit of the wall, then after ten.
  const { p, context } = await freshPage();
  const cdp = await context.newCDPSession(p);
  const used = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    return (await cdp.send('Runtime.getHeapUsage')).usedSize;
  };
  const visit = async () => {
    await p.evaluate(() => (location.hash = '#/chat'));
    await p.getByRole('heading', { name: 'Messages', exact: true }).waitFor();
    await p.evaluate(() => (location.hash = '#/wall'));
    await p.getByTestId('wall-card').first().waitFor();
    await painted(p);
  };
  await visit();
  heap.one = await used();
  for (let i = 0; i < 9; i++) await visit();
  heap.ten = await used();
  await context.close();
} finally {
  await browser.close();
  await a.app.stop();
  server.close();
}

const line = (name, ms, twin) => `${name.padEnd(44)} ${ms.toFixed(1).padStart(8)} ms   x${(ms / twin).toFixed(2)} of ${twin.toFixed(1)} ms for the static page`;
console.log(`rounds: ${rounds}; wall media: ${withMedia ? 'two images a post' : 'none (no media store in this program)'}`);
console.log(line(`feed, ${FEED_POSTS} posts: route to first card`, median(results.feed), median(results.feedStatic)));
console.log(line(`wall, ${WALL_POSTS} posts: route to first card`, median(results.wall), median(results.wallStatic)));
console.log(`heap after ten wall visits ${(heap.ten / 1048576).toFixed(2)} MiB, x${(heap.ten / heap.one).toFixed(2)} of ${(heap.one / 1048576).toFixed(2)} MiB after one`);

// Media fetched between two programs, headless, on loopback, beside the bare
// exchanges that carry the same answers, measured in the same run:
//
//   fetch   B holds IMAGES posts of A, each with one image of IMAGE_BYTES
//           random bytes it lacks. B runs preload_missing_media, and again
//           on each "media_fetched" (as the page does), until the last image
//           is stored: seconds from the first call to the last event.
//   stats   A's get_network_stats round trips, one after another, while B
//           fetches, beside the same while both are idle: p99 of each.
//
// The baseline of the fetch is bench_media_reqresp: request-response
// exchanges between two of our nodes carrying the same encoded answers,
// 8 in flight (the program's open fetches per peer). Goals: fetch within 2x
// of it; the stats p99 while fetching within 3x of idle.
//
//   OSTREL_BIN=build/src/ostrel BENCH_DIR=build/bench \
//     tests/interop/node_modules/.bin/node bench/media_fetch_bench.mjs
// (the CMake target bench_media_fetch runs it).
import { execFileSync } from 'node:child_process';
import { randomBytes, createHash } from 'node:crypto';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { DatabaseSync } from 'node:sqlite';

import { Instance, stopAll } from '../tests/e2e/lib/instance.mjs';
import { befriend, loopbackAddress } from '../tests/e2e/lib/chat.mjs';
import { storeReceivedPosts } from '../tests/e2e/lib/post_store.mjs';

const IMAGES = Number(process.env.IMAGES ?? 20);
const IMAGE_BYTES = Number(process.env.IMAGE_BYTES ?? 2 * 1024 * 1024);
const STATS_CALLS = Number(process.env.STATS_CALLS ?? 300);
const benchDir = process.env.BENCH_DIR;

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
const ms = (s) => `${(s * 1e3).toFixed(2)} ms`;

// The pictures, as files the baseline reads too.
const pictures = mkdtempSync(join(tmpdir(), 'ostrel-media-bench-'));
const files = [];
for (let i = 0; i < IMAGES; ++i) {
  const file = join(pictures, `picture-${String(i).padStart(3, '0')}.png`);
  const bytes = randomBytes(IMAGE_BYTES);
  writeFileSync(file, bytes);
  files.push({ file, hash: createHash('sha256').update(bytes).digest('hex'), size: bytes.length });
}

// The baseline: every answer once, 8 in flight; the median of its runs.
const rr = JSON.parse(execFileSync(join(benchDir, 'bench_media_reqresp'), ['--benchmark_format=json'], {
  env: { ...process.env, MEDIA_DIR: pictures },
  maxBuffer: 1 << 24,
})).benchmarks;
const baselineRuns = rr.filter((b) => b.run_type === 'iteration').map((b) => b.real_time / 1e3).sort((x, y) => x - y);
const baseline = quantile(baselineRuns, 0.5);

const instances = [];
async function person(name) {
  const app = new Instance({ name, env: { OSTREL_PUBLIC_RELAYS: '' } });
  instances.push(app);
  await app.start();
  const info = await app.call('create_identity', { request: { displayName: name, passphrase: `pass ${name}` } });
  return { app, info };
}

// get_network_stats round trips on `app` until `done()` (or `count` of them).
async function statsLatencies(app, { count = Infinity, done = () => false } = {}) {
  const out = [];
  while (out.length < count && !done()) {
    const t0 = performance.now();
    await app.call('get_network_stats');
    out.push((performance.now() - t0) / 1e3);
  }
  return out.sort((x, y) => x - y);
}

try {
  const a = await person('bench-media-a');
  const b = await person('bench-media-b');
  await befriend(a.app, b.info);
  await befriend(b.app, a.info);

  // A's posts, one image each; B holds them and their media rows.
  const posts = [];
  for (const [i, f] of files.entries()) {
    assertEqual(await a.app.call('store_media', { filePath: f.file, mimeType: 'image/png' }), f.hash);
    const post = await a.app.call('create_post', { contentType: 'image', contentText: `picture ${i}` });
    await a.app.call('add_post_media', {
      params: { postId: post.postId, mediaHash: f.hash, mediaType: 'image', mimeType: 'image/png', fileName: 'p.png', fileSize: f.size },
    });
    posts.push({ postId: post.postId, author: a.info.peerId, text: `picture ${i}`, createdAt: post.createdAt, contentType: 'image' });
  }
  await b.app.end();
  storeReceivedPosts(b.app, posts);
  const db = new DatabaseSync(join(b.app.dataDir, 'ostrel.db'));
  try {
    const insert = db.prepare('INSERT INTO post_media (post_id, media_hash, media_type, mime_type, file_name, file_size) VALUES (?, ?, ?, ?, ?, ?)');
    posts.forEach((p, i) => insert.run(p.postId, files[i].hash, 'image', 'image/png', 'p.png', files[i].size));
  } finally {
    db.close();
  }
  await b.app.start();
  await b.app.call('unlock_identity', { passphrase: `pass ${b.info.displayName}` });

  for (const p of [a, b]) await p.app.call('start_network');
  await b.app.call('connect_to_peer', { multiaddr: await loopbackAddress(a.app) });
  await b.app.waitForEvent((e) => e.type === 'peer_connected' && e.peer_id === a.info.peerId, 'A connected');

  const idle = await statsLatencies(a.app, { count: STATS_CALLS });

  // The fetch, the page's way: the preloader again on every event.
  const stored = new Set();
  let finished = false;
  const fetching = (async () => {
    const t0 = performance.now();
    await b.app.call('preload_missing_media');
    let seen = 0;
    while (stored.size < IMAGES) {
      await b.app.waitForEvent((m) => m.type === 'media_fetched', 'media_fetched', { from: seen, ms: 120000 });
      const fresh = b.app.events.slice(seen).filter((m) => m.event === 'ostrel:network' && m.payload.type === 'media_fetched');
      seen = b.app.events.length;
      for (const m of fresh) {
        stored.add(m.payload.media_hash);
        if (stored.size < IMAGES) await b.app.call('preload_missing_media');
      }
    }
    finished = true;
    return (performance.now() - t0) / 1e3;
  })();
  const busy = await statsLatencies(a.app, { done: () => finished });
  const fetchSeconds = await fetching;

  const answerMiB = rr[0].answer_bytes / IMAGES / 1048576;
  console.log(`${IMAGES} images of ${IMAGE_BYTES} bytes (answers of ${answerMiB.toFixed(2)} MiB each)`);
  console.log(`baseline, bare exchanges of the same answers, 8 in flight: ${ms(baseline)}`);
  console.log(`fetch with the preloader re-run on each event: ${ms(fetchSeconds)}; / baseline ${(fetchSeconds / baseline).toFixed(2)}x (goal at most 2x)`);
  const idleP99 = quantile(idle, 0.99);
  const busyP99 = quantile(busy, 0.99);
  console.log(`A's get_network_stats: idle p50 ${ms(quantile(idle, 0.5))} p99 ${ms(idleP99)}; while serving p50 ${ms(quantile(busy, 0.5))} p99 ${ms(busyP99)} (${busy.length} calls); p99 ratio ${(busyP99 / idleP99).toFixed(2)}x (goal at most 3x)`);
} finally {
  await stopAll(instances);
  rmSync(pictures, { recursive: true, force: true });
}

function assertEqual(got, want) {
  if (got !== want) throw new Error(`expected ${want}, got ${got}`);
}

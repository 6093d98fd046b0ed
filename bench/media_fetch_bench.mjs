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
// Baseline and fetch run interleaved, ROUNDS of each (B forgets the images
// between rounds: stopped, its media folder emptied, started again); each
// fetch is set against the baseline run just before it, and the median ratio
// over the rounds is the result, printed with its spread (lowest, highest).
// The whole run is pinned to BENCH_CPUS (default 2-7) with taskset.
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

import { pinToBenchCpus } from './bench_pin.mjs';

const cpus = pinToBenchCpus(import.meta.url);
const { Instance, stopAll } = await import('../tests/e2e/lib/instance.mjs');
const { befriend, loopbackAddress } = await import('../tests/e2e/lib/chat.mjs');
const { storeReceivedPosts } = await import('../tests/e2e/lib/post_store.mjs');

const ROUNDS = Number(process.env.ROUNDS ?? 5);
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

// The baseline: every answer once, 8 in flight; seconds per batch (the mean
// of the benchmark's batches) and the bytes of all answers.
function baselineRun() {
  const rr = JSON.parse(execFileSync(join(benchDir, 'bench_media_reqresp'), ['--benchmark_format=json'], {
    env: { ...process.env, MEDIA_DIR: pictures },
    maxBuffer: 1 << 24,
  })).benchmarks.find((b) => b.run_type === 'iteration');
  return { seconds: rr.real_time / 1e3, answerBytes: rr.answer_bytes };
}
const median = (xs) => {
  const s = [...xs].sort((x, y) => x - y);
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const spread = (xs) => `${Math.min(...xs).toFixed(2)}x-${Math.max(...xs).toFixed(2)}x`;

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

  await a.app.call('start_network');
  const addressA = await loopbackAddress(a.app);
  console.log(`${IMAGES} images of ${IMAGE_BYTES} bytes, ${ROUNDS} rounds; cores ${cpus}`);
  const fetchRatios = [];
  const statsRatios = [];
  for (let round = 1; round <= ROUNDS; ++round) {
    const base = baselineRun();
    const answerMiB = base.answerBytes / IMAGES / 1048576;
    if (round === 1) console.log(`answers of ${answerMiB.toFixed(2)} MiB each`);

    // B without the images: a fresh start over an emptied media folder.
    if (round > 1) await b.app.end();
    rmSync(join(b.app.dataDir, 'media'), { recursive: true, force: true });
    await b.app.start();
    await b.app.call('unlock_identity', { passphrase: `pass ${b.info.displayName}` });
    await b.app.call('start_network');
    const seenBefore = b.app.events.length;
    await b.app.call('connect_to_peer', { multiaddr: addressA });
    await b.app.waitForEvent((e) => e.type === 'peer_connected' && e.peer_id === a.info.peerId, 'A connected', { from: seenBefore });

    const idle = await statsLatencies(a.app, { count: STATS_CALLS });

    // The fetch, the page's way: the preloader again on every event.
    const stored = new Set();
    let finished = false;
    const fetching = (async () => {
      let seen = b.app.events.length;
      const t0 = performance.now();
      await b.app.call('preload_missing_media');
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

    const idleP99 = quantile(idle, 0.99);
    const busyP99 = quantile(busy, 0.99);
    fetchRatios.push(fetchSeconds / base.seconds);
    statsRatios.push(busyP99 / idleP99);
    console.log(`round ${round}: baseline ${ms(base.seconds)}, fetch ${ms(fetchSeconds)} = ${(fetchSeconds / base.seconds).toFixed(2)}x; ` +
      `A's get_network_stats p99 idle ${ms(idleP99)}, while serving ${ms(busyP99)} (p50 ${ms(quantile(busy, 0.5))}, ${busy.length} calls) = ${(busyP99 / idleP99).toFixed(2)}x`);
  }
  console.log(`fetch with the preloader re-run on each event / baseline: median ${median(fetchRatios).toFixed(2)}x, spread ${spread(fetchRatios)} (goal at most 2x)`);
  console.log(`A's get_network_stats p99 while serving / idle: median ${median(statsRatios).toFixed(2)}x, spread ${spread(statsRatios)} (goal at most 3x)`);
} finally {
  await stopAll(instances);
  rmSync(pictures, { recursive: true, force: true });
}

function assertEqual(got, want) {
  if (got !== want) throw new Error(`expected ${want}, got ${got}`);
}

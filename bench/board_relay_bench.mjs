// Board and wall syncs of the real program, headless, against the community
// relay double (tests/e2e/lib/community_relay.mjs) on loopback, beside the
// work they are made of, measured in the same run:
//
//   board   `sync_board` of a board whose relay holds 50 posts not seen
//           before: from the command to the "board_posts_received" event.
//   wall    `fetch_contact_wall_from_relay` (limit 1000) of a contact whose
//           wall on the relay holds 1,000 posts not seen before: from the
//           command to the "wall_posts_received" event, once all are stored.
//
//   feed    `sync_feed_from_relay` (limit 100) of a contact whose wall on the
//           relay holds 1,000 posts above the stored cursor: ten pages
//           following has_more, from the command to the tenth
//           "wall_posts_received" event; then a refresh with nothing new
//           (its exchanges with the relay are counted: one per author).
//
// Baselines, per answer (the feed: its ten pages' round trips, one after
// the other, plus the in-process store of the 1,000 posts):
//   round trip  the same signed request and the same answer bytes between a
//               bare js-libp2p client and the double (the double's own
//               checks included, as for the program).
//   in process  decoding that answer, verifying and storing its posts into a
//               database file (bench_board_store).
// The figures are the medians and their ratios to round trip + in process.
//
//   OSTREL_BIN=build/src/ostrel BENCH_DIR=build/bench \
//     tests/interop/node_modules/.bin/node bench/board_relay_bench.mjs
// (the CMake target bench_board_relay runs it). BOARD_RUNS, WALL_RUNS and
// FEED_RUNS set the number of measured syncs (30, 6 and 6).
import { execFileSync } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { Instance, stopAll, load } from '../tests/e2e/lib/instance.mjs';
import { startCommunityRelay, encode, BOARD } from '../tests/e2e/lib/community_relay.mjs';
import { readAll, writeAll, tcpNodeOptions } from '../tests/interop/lib/js_side.mjs';

const BOARD_RUNS = Number(process.env.BOARD_RUNS ?? 30);
const WALL_RUNS = Number(process.env.WALL_RUNS ?? 6);
const FEED_RUNS = Number(process.env.FEED_RUNS ?? 6);
const FEED_PAGE = 100;
const BOARD_PAGE = 50;
const WALL_PAGE = 1000;
const WARM_UP = 2;
const benchDir = process.env.BENCH_DIR;
const modules = join(dirname(fileURLToPath(import.meta.url)), '..', 'tests', 'interop', 'node_modules');
const text = 'w'.repeat(200);

const median = (v) => [...v].sort((x, y) => x - y)[Math.floor(v.length / 2)];
const spread = (v) => `${ms(Math.min(...v))}..${ms(Math.max(...v))}`;
const ms = (s) => `${(s * 1e3).toFixed(1)} ms`;
const now = () => Math.floor(Date.now() / 1000);
const record = (...pairs) => new Map(pairs);

function googleBench(binary, filter) {
  const out = execFileSync(join(benchDir, binary), [`--benchmark_filter=${filter}`, '--benchmark_format=json'], {
    maxBuffer: 1 << 24,
  });
  return JSON.parse(out).benchmarks;
}
const perIteration = (b) => b.real_time * { ns: 1e-9, us: 1e-6, ms: 1e-3, s: 1 }[b.time_unit];

// The in-process halves.
const inProcess = googleBench('bench_board_store', 'VerifyStore');
const find = (name) => perIteration(inProcess.find((b) => b.name.startsWith(name)));
const boardStore = find('BM_BoardPageVerifyStore');
const wallStore = find('BM_WallVerifyStore');

const keys = await import(pathToFileURL(join(modules, '@libp2p/crypto/dist/src/keys/index.js')).href);
const { peerIdFromPrivateKey } = await load('@libp2p/peer-id');
const { createLibp2p } = await load('libp2p');
const { multiaddr } = await load('@multiformats/multiaddr');

// The posts' author, a contact of the reader.
const authorKey = await keys.generateKeyPairFromSeed('Ed25519', new Uint8Array(32).fill(3));
const author = peerIdFromPrivateKey(authorKey).toString();
const sign = async (map) => new Uint8Array(await authorKey.sign(Buffer.from(encode(map))));

let serial = 0;
async function boardPosts(n) {
  const posts = [];
  for (let i = 0; i < n; ++i) {
    const k = ++serial;
    const p = { post_id: `board-post-${k}`, board_id: 'general', author_peer_id: author, author_display_name: 'author',
      content_type: 'text', content_text: text, lamport_clock: k, created_at: 1700000000 + k, deleted_at: null };
    p.signature = await sign(record(...['post_id', 'board_id', 'author_peer_id', 'content_type', 'content_text',
      'lamport_clock', 'created_at'].map((f) => [f, p[f]])));
    posts.push(p);
  }
  return posts;
}
async function wallPosts(n) {
  const wall = new Map();
  for (let i = 0; i < n; ++i) {
    const k = ++serial;
    const p = { post_id: `wall-post-${k}`, author_peer_id: author, content_type: 'text', content_text: text,
      visibility: 'public', lamport_clock: k, created_at: 1700000000 + k, stored_at: now(), media_items: [],
      withdrawn: false };
    p.signature = await sign(record(['post_id', p.post_id], ['author_peer_id', author], ['content_type', 'text'],
      ['content_text', text], ['media_hashes', []], ['visibility', 'public'], ['lamport_clock', k],
      ['created_at', p.created_at]));
    wall.set(p.post_id, p);
  }
  return wall;
}

const instances = [];
let relay;
let client;
try {
  relay = await startCommunityRelay();
  const app = new Instance({ name: 'bench-board', env: { OSTREL_PUBLIC_RELAYS: relay.address } });
  instances.push(app);
  await app.start();
  await app.call('create_identity', { request: { displayName: 'reader', passphrase: 'pass reader' } });
  await app.call('start_network');
  await app.waitForEvent((e) => e.type === 'board_list_received' && e.relay_peer_id === relay.relayId, 'the boards');
  await app.call('add_contact', { peerId: author, publicKey: [...authorKey.publicKey.raw], x25519Public: Array(32).fill(9),
    displayName: 'author', avatarHash: null, bio: null });

  // A bare client of the double, with a key of its own.
  const clientKey = await keys.generateKeyPairFromSeed('Ed25519', new Uint8Array(32).fill(4));
  client = await createLibp2p(tcpNodeOptions({ addresses: { listen: [] }, privateKey: clientKey }));
  const clientId = client.peerId.toString();
  const signed = async (tag, fields, signable) => {
    const sig = new Uint8Array(await clientKey.sign(Buffer.from(encode(record(...signable.map((f) => [f, fields[f]]))))));
    return Buffer.from(encode(new Map([['type', tag], ...Object.entries(fields), ['signature', sig]])));
  };
  const roundTrip = async (request) => {
    const stream = await client.dialProtocol(multiaddr(relay.address), BOARD);
    const reading = readAll(stream, 16 * 1024 * 1024);
    await writeAll(stream, request);
    await stream.close();
    return reading;
  };
  const boardRequest = () => signed('get_board_posts', { requester_peer_id: clientId, board_id: 'general',
    after_timestamp: null, limit: BOARD_PAGE, timestamp: now() }, ['requester_peer_id', 'board_id', 'timestamp']);
  const wallRequest = () => signed('get_wall_posts', { requester_peer_id: clientId, author_peer_id: author,
    since_lamport_clock: 0, limit: WALL_PAGE, timestamp: now() },
  ['requester_peer_id', 'author_peer_id', 'since_lamport_clock', 'limit', 'timestamp']);

  // Board pages: the program, then the bare round trip, on the same relay state.
  const board = { program: [], bare: [], bytes: 0 };
  for (let i = 0; i < BOARD_RUNS + WARM_UP; ++i) {
    relay.state.posts = await boardPosts(BOARD_PAGE);
    const from = app.events.length;
    const t0 = performance.now();
    await app.call('sync_board', { relayPeerId: relay.relayId, boardId: 'general' });
    const e = await app.waitForEvent((x) => x.type === 'board_posts_received', 'the page', { from });
    const took = (performance.now() - t0) / 1e3;
    if (e.post_count !== BOARD_PAGE) throw new Error(`${e.post_count} of ${BOARD_PAGE} board posts stored`);
    const t1 = performance.now();
    const answer = await roundTrip(await boardRequest());
    const bare = (performance.now() - t1) / 1e3;
    if (answer[0] !== 0xa4) throw new Error(`unexpected board answer ${answer.subarray(0, 16).toString('hex')}`);
    board.bytes = answer.length;
    if (i >= WARM_UP) board.program.push(took), board.bare.push(bare);
  }

  // The wall.
  const wall = { program: [], bare: [], bytes: 0 };
  for (let i = 0; i < WALL_RUNS + 1; ++i) {
    const posts = await wallPosts(WALL_PAGE);
    relay.state.walls.set(author, posts);
    const last = [...posts.keys()].at(-1);
    const from = app.events.length;
    const t0 = performance.now();
    await app.call('fetch_contact_wall_from_relay', { authorPeerId: author, limit: WALL_PAGE });
    const e = await app.waitForEvent((x) => x.type === 'wall_posts_received', 'the wall', { from, ms: 120000 });
    const took = (performance.now() - t0) / 1e3;
    if (e.post_count !== WALL_PAGE) throw new Error(`${e.post_count} of ${WALL_PAGE} wall posts received`);
    if (!(await app.call('get_post', { postId: last }))) throw new Error('the wall\'s last post was not stored');
    const t1 = performance.now();
    const answer = await roundTrip(await wallRequest());
    const bare = (performance.now() - t1) / 1e3;
    if (answer[0] !== 0xa3) throw new Error(`unexpected wall answer ${answer.subarray(0, 16).toString('hex')}`);
    wall.bytes = answer.length;
    if (i >= 1) wall.program.push(took), wall.bare.push(bare);
  }

  // The feed: ten pages of 100 from the cursor, then a refresh with nothing new.
  const feed = { program: [], bare: [], bytes: 0 };
  const feedRequest = (since) => signed('get_wall_posts', { requester_peer_id: clientId, author_peer_id: author,
    since_lamport_clock: since, limit: FEED_PAGE, timestamp: now() },
  ['requester_peer_id', 'author_peer_id', 'since_lamport_clock', 'limit', 'timestamp']);
  let refreshExchanges = 0;
  for (let i = 0; i < FEED_RUNS + 1; ++i) {
    const posts = await wallPosts(WALL_PAGE);
    relay.state.walls.set(author, posts);
    const first = [...posts.values()][0].lamport_clock;
    const last = [...posts.keys()].at(-1);
    const from = app.events.length;
    const t0 = performance.now();
    await app.call('sync_feed_from_relay', { limit: FEED_PAGE });
    const pages = WALL_PAGE / FEED_PAGE;
    let seen = 0;
    await app.waitForEvent((x) => x.type === 'wall_posts_received' && ++seen === pages, 'the tenth page',
      { from, ms: 120000 });
    const took = (performance.now() - t0) / 1e3;
    if (!(await app.call('get_post', { postId: last }))) throw new Error('the feed\'s last post was not stored');
    const t1 = performance.now();
    feed.bytes = 0;
    for (let k = 0; k < pages; ++k) {
      const answer = await roundTrip(await feedRequest(first - 1 + k * FEED_PAGE));
      if (answer[0] !== 0xa3) throw new Error(`unexpected wall answer ${answer.subarray(0, 16).toString('hex')}`);
      feed.bytes += answer.length;
    }
    const bare = (performance.now() - t1) / 1e3;
    if (i >= 1) feed.program.push(took), feed.bare.push(bare);
    // The refresh: nothing new, one exchange per relay and author.
    const asked = relay.log.length;
    const again = app.events.length;
    await app.call('sync_feed_from_relay', { limit: FEED_PAGE });
    await app.waitForEvent((x) => x.type === 'wall_posts_received', 'the refresh', { from: again });
    refreshExchanges = relay.log.slice(asked).filter((l) => l.decoded?.get?.('type') === 'get_wall_posts').length;
  }
  console.log(`feed refresh with nothing new: ${refreshExchanges} exchange(s) for 1 relay and 1 author`);

  for (const [name, r, store, page] of [['board page', board, boardStore, BOARD_PAGE], ['wall', wall, wallStore, WALL_PAGE],
    ['feed (10 pages)', feed, wallStore, WALL_PAGE]]) {
    const program = median(r.program);
    const bare = median(r.bare);
    console.log(`${name}: ${page} posts, answer ${r.bytes} bytes, ${r.program.length} syncs`);
    console.log(`  command to event: median ${ms(program)} (${spread(r.program)})`);
    console.log(`  bare round trip: median ${ms(bare)} (${spread(r.bare)}); in-process decode, verify and store: ${ms(store)}`);
    console.log(`  ratios: / round trip ${(program / bare).toFixed(2)}x, / in process ${(program / store).toFixed(2)}x, ` +
      `/ (round trip + in process) ${(program / (bare + store)).toFixed(2)}x`);
  }
} finally {
  try {
    await stopAll(instances);
  } finally {
    await client?.stop();
    await relay?.stop();
  }
}

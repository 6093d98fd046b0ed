// Content sync end to end. Two headless instances, contacts of each other
// with wall_read granted both ways: A pulls B's 120 posts through sync_feed
// (limit 50) with B's signatures, and B's edit after the next sync. A raw
// js-libp2p peer J, a contact of A writing its own canonical CBOR, answers
// A's manifests and fetches: a fetch it leaves unanswered keeps A's cursor
// below that post until a later sync brings it; a forged, foreign, older,
// misaddressed, wrongly typed or oversized answer changes nothing. As a
// requester J gets "requester_peer_id mismatch" when it names another peer
// and no answer at all to a malformed request.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { generateKeyPairSync } from 'node:crypto';
import { join, dirname } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { Instance, load, stopAll, until } from './lib/instance.mjs';
import { tcpNodeOptions } from '../interop/lib/js_side.mjs';
import { loopbackAddress } from './lib/chat.mjs';
import { queryStore as query } from './lib/program_files.mjs';
import {
  contentExchange, deleteSignable, deletionsResponse, errorResponse, manifestRequest, manifestRequestSignable,
  manifestResponse, manifestSignable, postResponse, postSignable, serveContent,
} from './lib/content_wire.mjs';

const modules = join(dirname(fileURLToPath(import.meta.url)), '..', 'interop', 'node_modules');
const instances = [];
let js;
after(async () => {
  try {
    await stopAll(instances);
  } finally {
    if (js) await js.stop();
  }
});

const b64 = (s) => [...Buffer.from(s, 'base64')];
const postsOf = (i, author) =>
  query(i, 'SELECT post_id, content_text, lamport_clock, signature FROM posts WHERE author_peer_id = ? ORDER BY lamport_clock', author);
const count = (i, type, pred = () => true) => i.networkEvents.filter((e) => e.type === type && pred(e)).length;

async function friends(i, other) {
  await i.call('add_contact', {
    peerId: other.peerId, publicKey: b64(other.publicKey), x25519Public: b64(other.x25519Public),
    displayName: other.displayName,
  });
  await i.call('grant_permission', { subjectPeerId: other.peerId, capability: 'wall_read' });
}

test('a contact\'s wall arrives page by page with its signatures and edits', async () => {
  const a = new Instance({ name: 'sync-a', env: { OSTREL_PUBLIC_RELAYS: '' } });
  const b = new Instance({ name: 'sync-b', env: { OSTREL_PUBLIC_RELAYS: '' } });
  instances.push(a, b);
  await Promise.all([a.start(), b.start()]);
  const infoA = await a.call('create_identity', { request: { displayName: 'A', passphrase: 'pass A' } });
  const infoB = await b.call('create_identity', { request: { displayName: 'B', passphrase: 'pass B' } });
  await friends(b, infoA);
  await friends(a, infoB);
  // They meet only through the dial below: local discovery could connect them
  // again, and each new connection pulls all at once.
  for (const i of [a, b]) await i.call('set_local_discovery', { enabled: false });
  await Promise.all([a.call('start_network'), b.call('start_network')]);
  await a.call('connect_to_peer', { multiaddr: await loopbackAddress(b) });
  await until('A connected to B', async () => (await a.call('get_connected_peers')).some((p) => p.peerId === infoB.peerId));
  // The pull a contact's connection starts finds nothing yet, so the pages
  // below are A's own pulls.
  const pulled = await a.waitForEvent((e) => e.type === 'content_manifest_received' && e.peer_id === infoB.peerId, 'the pull on connecting');
  assert.equal(pulled.post_count, 0);
  const ids = [];
  for (let i = 0; i < 120; i++) {
    ids.push((await b.call('create_post', { contentType: 'text', contentText: `post ${i}`, visibility: i % 2 ? 'public' : 'contacts' })).postId);
  }

  for (const held of [50, 100, 120]) {
    assert.equal(await a.call('sync_feed', { limit: 50 }), null);
    await until(`${held} posts fetched`, async () => count(a, 'content_fetched') >= held);
  }
  await a.waitForEvent((e) => e.type === 'content_manifest_received' && e.peer_id === infoB.peerId && e.has_more);
  const mine = postsOf(b, infoB.peerId);
  const theirs = postsOf(a, infoB.peerId);
  assert.equal(theirs.length, 120);
  assert.deepEqual(theirs.map((p) => Buffer.from(p.signature).toString('hex')),
    mine.map((p) => Buffer.from(p.signature).toString('hex')));
  const highest = mine[mine.length - 1].lamport_clock;
  await until('the cursor at B\'s highest clock', async () =>
    (await a.call('get_sync_cursor', { peerId: infoB.peerId }))[infoB.peerId] === highest);

  await b.call('update_post', { postId: ids[7], contentText: 'edited' });
  const from = a.events.length;
  await a.call('sync_feed', {});
  await a.waitForEvent((e) => e.type === 'content_fetched' && e.post_id === ids[7], 'the edit', { from });
  assert.equal(postsOf(a, infoB.peerId).find((p) => p.post_id === ids[7]).content_text, 'edited');
  assert.equal(count(a, 'content_sync_error'), 0);

  // Commands: a stopped network wins over a bad peer id; bad limits never reach the command.
  await b.call('stop_network');
  const stopped = await b.command('request_content_manifest', { peerId: 'abc' });
  assert.equal(stopped.value.code, 'NETWORK_NOT_INITIALIZED');
  const bad = await a.command('request_content_manifest', { peerId: 'abc' });
  assert.equal(bad.value.code, 'INVALID_DATA');
  assert.equal(bad.value.details, 'Invalid data: Invalid peer ID');
  for (const limit of [-1, 1.5, 4294967296, '10']) {
    const r = await a.command('sync_feed', { limit });
    assert.notEqual(r.status, 200, `limit ${limit}`);
    assert.equal(typeof r.value, 'string');
  }
  assert.deepEqual(await b.call('get_sync_cursor', { peerId: 'not a peer' }), {});
});

test('a raw peer\'s silent, forged and stray answers never move the cursor past a post', async () => {
  const a = new Instance({ name: 'sync-raw', env: { OSTREL_PUBLIC_RELAYS: '' } });
  instances.push(a);
  await a.start();
  const infoA = await a.call('create_identity', { request: { displayName: 'A', passphrase: 'pass A' } });
  await a.call('start_network');

  const { createLibp2p } = await load('libp2p');
  const { identify } = await load('@libp2p/identify');
  const { generateKeyPair } = await import(pathToFileURL(join(modules, '@libp2p/crypto/dist/src/keys/index.js')).href);
  const privateKey = await generateKeyPair('Ed25519');
  // js-libp2p's own connection monitor drops a connection whose ping is late,
  // as it is on a busy machine; this test asks for its connection itself.
  js = await createLibp2p(tcpNodeOptions({ privateKey, services: { identify: identify() }, connectionMonitor: { enabled: false } }));
  const J = js.peerId.toString();
  const sign = async (bytes) => [...(await privateKey.sign(bytes))];
  const x25519 = generateKeyPairSync('x25519').publicKey.export({ format: 'der', type: 'spki' }).subarray(-32);
  await a.call('add_contact', { peerId: J, publicKey: [...privateKey.publicKey.raw], x25519Public: [...x25519], displayName: 'J' });

  // J's wall and what it does with each fetch.
  const wall = new Map();
  const put = (postId, clock, text = `text of ${postId}`) => wall.set(postId, { postId, author: J, clock, text });
  let listed = () => [];
  let fetchAnswer = async (post) => postResponse(post, await sign(postSignable(post)));
  const fetched = [];
  // J starts as an older reader: its deletions requests get no answer.
  let deletionsAnswer = async () => null;
  const deletionsAsked = [];
  await serveContent(js, async (request) => {
    if (request.type === 'deletions') {
      deletionsAsked.push(Number(request.since_clock));
      return deletionsAnswer(request);
    }
    if (request.type === 'manifest') {
      const since = Number(request.cursor[J] ?? 0);
      const posts = listed().filter((p) => p.clock > since).sort((x, y) => x.clock - y.clock);
      const m = { responder: J, posts, nextCursor: { ...request.cursor, [J]: posts.length ? posts[posts.length - 1].clock : since }, timestamp: Math.floor(Date.now() / 1000) };
      return manifestResponse(m, await sign(manifestSignable(m)));
    }
    fetched.push(request.post_id);
    return fetchAnswer(wall.get(request.post_id), request.post_id);
  });
  // sync_feed asks the peers connected at that moment: A (re)connects to J first.
  const syncWithJ = async () => {
    if (!(await a.call('get_connected_peers')).some((p) => p.peerId === J)) {
      await a.call('connect_to_peer', { multiaddr: `${js.getMultiaddrs()[0].toString()}` });
      await until('A connected to J', async () => (await a.call('get_connected_peers')).some((p) => p.peerId === J));
    }
    assert.equal(await a.call('sync_feed', { limit: 50 }), null);
  };
  const cursorOfJ = async () => (await a.call('get_sync_cursor', { peerId: J }))[J];
  const heldOf = () => Object.fromEntries(postsOf(a, J).map((p) => [p.post_id, [p.content_text, p.lamport_clock]]));

  // Silent for p2: the cursor stays below it; the next sync brings it.
  put('p1', 1); put('p2', 2); put('p3', 3);
  listed = () => [...wall.values()];
  const silentFor = 'p2';
  const normal = fetchAnswer;
  fetchAnswer = async (post, id) => (id === silentFor ? null : normal(post));
  await syncWithJ();
  await until('p1 and p3 held', async () => postsOf(a, J).length === 2);
  await until('the fetch of p2 settled as failed', async () => fetched.filter((id) => id === 'p2').length === 1);
  await until('cursor at 1', async () => (await cursorOfJ()) === 1);
  fetchAnswer = normal;
  await syncWithJ();
  await until('p2 held', async () => postsOf(a, J).length === 3);
  await until('cursor at 3', async () => (await cursorOfJ()) === 3);

  // Bad answers, one per listed post. Refused posts are settled (the cursor
  // may pass them); answers that do not answer the fetch are not.
  listed = () => [...wall.values()];
  const bad = {
    'bad-10': async (post) => postResponse({ ...post, text: 'altered' }, await sign(postSignable(post))),
    'bad-11': async (post) => {
      const other = { ...post, author: infoA.peerId };
      return postResponse(other, await sign(postSignable(other)));
    },
    'bad-12': async () => normal(wall.get('p1')),
    'bad-13': async () => manifestResponse({ responder: J, posts: [], nextCursor: {}, timestamp: 1 }, new Array(64).fill(0)),
    'bad-14': async () => Buffer.alloc(10 * 1024 * 1024 + 1, 0x61),
  };
  Object.keys(bad).forEach((id, i) => put(id, 10 + i));
  fetchAnswer = async (post, id) => (bad[id] ? bad[id](post) : normal(post));
  const errorsBefore = count(a, 'content_sync_error');
  await syncWithJ();
  await until('every bad post asked for', async () => Object.keys(bad).every((id) => fetched.includes(id)));
  // A fetch answered after them shows that A has read their answers.
  const p1Fetched = count(a, 'content_fetched', (e) => e.post_id === 'p1');
  await a.call('request_content_fetch', { peerId: J, postId: 'p1', includeMedia: false });
  await until('p1 fetched again', async () => count(a, 'content_fetched', (e) => e.post_id === 'p1') > p1Fetched);
  await until('cursor below the first unsettled post', async () => (await cursorOfJ()) === 11);
  for (const id of Object.keys(bad)) assert.equal(heldOf()[id], undefined, id);
  assert.equal(count(a, 'content_sync_error') - errorsBefore, 1, 'only the forged post is reported');
  assert.equal(a.networkEvents.filter((e) => e.type === 'content_sync_error').pop().error,
    'Cryptography error: Invalid post signature');

  // The next sync asks for the unsettled ones again; an older version than the one held changes nothing.
  put('p1', 20);
  fetchAnswer = async (post, id) => (id === 'p1' ? normal({ ...post, clock: 1 }) : normal(post));
  await syncWithJ();
  await until('bad-12 to bad-14 held', async () => ['bad-12', 'bad-13', 'bad-14'].every((id) => heldOf()[id]));
  await until('cursor below p1', async () => (await cursorOfJ()) === 19);
  assert.deepEqual(heldOf().p1, ['text of p1', 1]);

  // An older reader's silence changed nothing; none of the syncs so far reported it.
  assert.ok(deletionsAsked.length >= 4 && deletionsAsked.every((c) => c === 0));

  // J's deletions: only its own record that verifies, of a post A holds, is applied and stored.
  const own = await a.call('create_post', { contentType: 'text', contentText: 'A\'s own', visibility: 'contacts' });
  const record = async (d, signer = sign) => ({ ...d, signature: await signer(deleteSignable(d)) });
  const records = [
    await record({ postId: 'bad-10', author: J, clock: 30 }, async () => new Array(64).fill(7)),  // forged
    await record({ postId: own.postId, author: J, clock: 31 }),  // names A's post
    await record({ postId: 'p2', author: infoA.peerId, clock: 32 }),  // in another author's name
    await record({ postId: 'never-held', author: J, clock: 33 }),  // a post A does not hold
    await record({ postId: 'p3', author: J, clock: 34 }),  // the one that counts
  ];
  deletionsAnswer = async () => deletionsResponse({ responder: J, deletions: records });
  const deletedBefore = a.events.length;
  await syncWithJ();
  const deleted = await a.waitForEvent((e) => e.type === 'content_deleted', 'the deletion of p3', { from: deletedBefore });
  assert.equal(deleted.post_id, 'p3');
  await until('the deletions cursor at 34', async () =>
    query(a, "SELECT highest_lamport_clock AS c FROM sync_cursors WHERE sync_type = 'deletions' AND source_peer_id = ?", J)[0]?.c === 34);
  const standing = query(a, 'SELECT post_id FROM posts WHERE deleted_at IS NULL AND author_peer_id = ? ORDER BY post_id', J).map((p) => p.post_id);
  assert.ok(!standing.includes('p3') && standing.includes('p2') && standing.includes('bad-12'));
  assert.equal((await a.call('get_post', { postId: own.postId })).deletedAt, null);
  assert.deepEqual(query(a, "SELECT post_id FROM post_events WHERE event_type = 'deleted'").map((e) => e.post_id), ['p3']);
  assert.equal(query(a, "SELECT COUNT(*) AS n FROM posts WHERE post_id = 'never-held'")[0].n, 0);
  // The next sync asks from the cursor.
  const asked = deletionsAsked.length;
  await syncWithJ();
  await until('the next deletions request', async () => deletionsAsked.length > asked);
  assert.equal(deletionsAsked[deletionsAsked.length - 1], 34);

  // J as requester.
  const { multiaddr } = await load('@multiformats/multiaddr');
  const { decode } = await load('cborg');
  const addressA = multiaddr(await loopbackAddress(a));
  const r = { requester: infoA.peerId, cursor: {}, limit: 5, timestamp: Math.floor(Date.now() / 1000) };
  const mismatch = decode(await contentExchange(js, addressA, manifestRequest(r, await sign(manifestRequestSignable(r)))));
  assert.deepEqual(mismatch, { type: 'error', error: 'requester_peer_id mismatch' });
  const malformed = await contentExchange(js, addressA, Buffer.from([0xa1, 0x64, ...Buffer.from('type'), 0x05]));
  assert.equal(malformed.length, 0);
  const stranger = { ...r, requester: J };
  const refused = decode(await contentExchange(js, addressA, manifestRequest(stranger, await sign(manifestRequestSignable(stranger)))));
  assert.deepEqual(refused, { type: 'error', error: "Permission denied: Requester doesn't have WallRead permission" });
});

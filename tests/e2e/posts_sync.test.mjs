// Posts between friends over time, through the real flows only. Two headless
// instances that are contacts of each other: a picture post synced directly
// is fetched from its author by the preloader; a deletion reaches the friend
// with the next sync, once, and survives the friend's restart. Through the
// community relay double: 120 public posts of one author are read in one
// sync_feed_from_relay and the next call asks from the cursor and gets
// nothing old; the full wall push runs behind a deletion queued before it
// and sends public posts only; a board of 130 posts is read back to its
// first post page by page; a relay whose pages never end or go backwards
// is read no further than its bound, with a log line; a deletion the relay
// missed is remembered by a friend who never held the post, so the relay's
// copy is refused (also after a restart), and it reaches the relay once the
// relay can be reached again; a deletion the relay refuses in passing goes
// again with the next step, one the relay holds no post for is settled, and
// a contacts post's id never reaches the relay; the relay copy lists
// pictures, videos and sounds, and a friend reading only the relay fetches
// the sound from its author.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Instance, stopAll, until } from './lib/instance.mjs';
import { loopbackAddress } from './lib/chat.mjs';
import { avi, png, wav } from './lib/media.mjs';
import { startCommunityRelay } from './lib/community_relay.mjs';
import { logOf, queryStore as query, storedMediaFile } from './lib/program_files.mjs';

const instances = [];
const relays = [];
after(async () => {
  try {
    await stopAll(instances);
  } finally {
    for (const r of relays) await r.stop();
  }
});

const b64 = (s) => [...Buffer.from(s, 'base64')];
const count = (i, type, pred = () => true) => i.networkEvents.filter((e) => e.type === type && pred(e)).length;
// The network events of a type from index `mark` of i.events on.
const since = (i, mark, type) =>
  i.events.slice(mark).filter((e) => e.event === 'ostrel:network' && e.payload.type === type).map((e) => e.payload);

async function person(name, env) {
  const app = new Instance({ name, env });
  instances.push(app);
  await app.start();
  const info = await app.call('create_identity', { request: { displayName: name, passphrase: `pass ${name}` } });
  return { app, info };
}

// A community relay double and people using it as their public relay.
async function onRelay(...names) {
  const r = await startCommunityRelay();
  relays.push(r);
  const people = [];
  for (const name of names) people.push(await person(name, { OSTREL_PUBLIC_RELAYS: r.address }));
  // Peers meet only as the case says: on one machine, local discovery would
  // connect them (and pull their walls) on its own.
  for (const { app } of people) await app.call('set_local_discovery', { enabled: false });
  return { r, people };
}

// Starts their networks and waits until each has read the relay's boards.
async function online(r, apps) {
  await Promise.all(apps.map((app) => app.call('start_network')));
  for (const app of apps) {
    await app.waitForEvent((e) => e.type === 'board_list_received' && e.relay_peer_id === r.relayId, 'the relay');
  }
}

async function friends(i, other, grant = true) {
  await i.call('add_contact', {
    peerId: other.peerId, publicKey: b64(other.publicKey), x25519Public: b64(other.x25519Public),
    displayName: other.displayName,
  });
  if (grant) await i.call('grant_permission', { subjectPeerId: other.peerId, capability: 'wall_read' });
}

async function connect(i, other, otherInfo) {
  await i.call('connect_to_peer', { multiaddr: await loopbackAddress(other) });
  await until('connected', async () => (await i.call('get_connected_peers')).some((p) => p.peerId === otherInfo.peerId));
}

test('a friend\'s picture is fetched from its author and a deletion reaches the friend once', async () => {
  const env = { OSTREL_PUBLIC_RELAYS: '' };
  const { app: a, info: infoA } = await person('sync-pic-a', env);
  const { app: b, info: infoB } = await person('sync-pic-b', env);
  await friends(a, infoB);
  await friends(b, infoA);

  // A posts a picture to contacts (the page's way: the post, then its media) and two texts.
  const picture = png(5000);
  const file = join(a.root, 'holiday.png');
  writeFileSync(file, picture);
  const hash = await a.call('store_media', { filePath: file, mimeType: 'image/png' });
  assert.equal(hash, createHash('sha256').update(picture).digest('hex'));
  const photo = await a.call('create_post', { contentType: 'image', contentText: 'at the lake', visibility: 'contacts' });
  await a.call('add_post_media', {
    params: { postId: photo.postId, mediaHash: hash, mediaType: 'image', mimeType: 'image/png', fileName: 'holiday.png', fileSize: picture.length },
  });
  const doomed = await a.call('create_post', { contentType: 'text', contentText: 'soon gone', visibility: 'contacts' });
  const kept = await a.call('create_post', { contentType: 'text', contentText: 'stays', visibility: 'public' });

  await Promise.all([a.call('start_network'), b.call('start_network')]);
  await connect(b, a, infoA);
  assert.equal(await b.call('sync_feed', { limit: 50 }), null);
  await until('three posts on B', async () => count(b, 'content_fetched') >= 3);

  // The picture's row came with the signed manifest, its type known once the
  // file is here; the preloader fetches it from A.
  const kinds = async () => (await b.call('get_post_media', { postId: photo.postId })).map((m) => [m.mediaHash, m.mediaType, m.mimeType, m.sortOrder]);
  assert.deepEqual(await kinds(), [[hash, '', '', 0]]);
  assert.deepEqual(await b.call('get_post_media', { postId: doomed.postId }), []);
  assert.equal(await b.call('preload_missing_media'), 1);
  const fetched = await b.waitForEvent((e) => e.type === 'media_fetched', 'the picture');
  assert.deepEqual([fetched.peer_id, fetched.media_hash], [infoA.peerId, hash]);
  assert.deepEqual(readFileSync(storedMediaFile(b, hash)), picture);
  assert.deepEqual(await kinds(), [[hash, 'image', 'image/png', 0]]);
  assert.equal(await b.call('preload_missing_media'), 0);

  // A deletes a post B holds; B's next sync marks it deleted, nothing else.
  assert.equal(await a.call('delete_post', { postId: doomed.postId }), null);
  const mark = b.events.length;
  assert.equal(await b.call('sync_feed', { limit: 50 }), null);
  const gone = await b.waitForEvent((e) => e.type === 'content_deleted', 'the deletion', { from: mark });
  assert.deepEqual([gone.peer_id, gone.post_id], [infoA.peerId, doomed.postId]);
  assert.notEqual((await b.call('get_post', { postId: doomed.postId })).deletedAt, null);
  assert.deepEqual((await b.call('get_feed', {})).map((p) => p.postId).sort(), [photo.postId, kept.postId].sort());
  const events = query(b, "SELECT post_id, author_peer_id FROM post_events WHERE event_type = 'deleted'");
  assert.deepEqual(events.map((e) => [e.post_id, e.author_peer_id]), [[doomed.postId, infoA.peerId]]);
  const cursor = query(b, "SELECT highest_lamport_clock AS c FROM sync_cursors WHERE sync_type = 'deletions' AND source_peer_id = ?", infoA.peerId);
  const deletedClock = query(a, "SELECT lamport_clock AS c FROM post_events WHERE event_type = 'deleted'")[0].c;
  assert.deepEqual(cursor.map((r) => r.c), [deletedClock]);

  // After B's restart the post stays deleted and the next sync tells nothing again.
  await b.end();
  await b.start();
  await b.call('unlock_identity', { passphrase: 'pass sync-pic-b' });
  await b.call('start_network');
  await connect(b, a, infoA);
  const again = b.events.length;
  assert.equal(await b.call('sync_feed', { limit: 50 }), null);
  await b.waitForEvent((e) => e.type === 'content_manifest_received' && e.peer_id === infoA.peerId, 'the next manifest', { from: again });
  // A fetch answered after the deletions request shows that B read its answer.
  await b.call('request_content_fetch', { peerId: infoA.peerId, postId: kept.postId, includeMedia: false });
  await b.waitForEvent((e) => e.type === 'content_fetched' && e.post_id === kept.postId, 'a later answer', { from: again });
  assert.deepEqual(since(b, again, 'content_deleted'), []);
  assert.notEqual((await b.call('get_post', { postId: doomed.postId })).deletedAt, null);
  assert.equal(count(b, 'content_sync_error'), 0);
});

test('walls through the relay: 120 posts in one read, the next read asks from the cursor; full pushes queue behind deletions', async () => {
  const { r, people: [{ app: a, info: infoA }, { app: b, info: infoB }] } = await onRelay('relay-wall-a', 'relay-wall-b');
  await friends(b, infoA, false);
  await friends(a, infoB, false);

  // 120 public posts, then newer contacts posts that must not crowd them out.
  const publicIds = [];
  for (let i = 0; i < 120; i++) {
    publicIds.push((await a.call('create_post', { contentType: 'text', contentText: `public ${i}`, visibility: 'public' })).postId);
  }
  for (let i = 0; i < 5; i++) {
    await a.call('create_post', { contentType: 'text', contentText: `contacts ${i}`, visibility: 'contacts' });
  }
  await online(r, [a, b]);

  // A full push and a deletion asked for while it waits: the deletion is not undone.
  const push = a.call('sync_wall_to_relay');
  const withdrawn = publicIds[119];
  assert.equal(await a.call('delete_post', { postId: withdrawn }), null);
  const pushed = await push;
  assert.ok(pushed === 119 || pushed === 120, `pushed ${pushed}`);
  await until('the deletion on the relay', async () => {
    const wall = r.state.walls.get(infoA.peerId);
    return wall && (!wall.has(withdrawn) || wall.get(withdrawn).withdrawn);
  });
  // Each push was sent before the next; the relay may still be storing the last ones.
  const standing = () => [...r.state.walls.get(infoA.peerId).values()].filter((p) => !p.withdrawn);
  await until('119 standing posts on the relay', async () => standing().length === 119);
  assert.ok([...r.state.walls.get(infoA.peerId).values()].every((p) => p.visibility === 'public'), 'public posts only');

  // B reads the 119 standing posts in one call: three pages following has_more.
  const wallRequests = () => r.log.filter((l) => l.peer === infoB.peerId && l.decoded?.get?.('type') === 'get_wall_posts');
  const mark = b.events.length;
  assert.equal(await b.call('sync_feed_from_relay'), 1);
  await until('119 posts on B', async () =>
    query(b, 'SELECT COUNT(*) AS n FROM posts WHERE author_peer_id = ?', infoA.peerId)[0].n === 119);
  await until('three pages', async () => since(b, mark, 'wall_posts_received').length === 3);
  assert.deepEqual(since(b, mark, 'wall_posts_received').map((e) => e.post_count), [50, 50, 19]);
  assert.deepEqual(wallRequests().map((l) => Number(l.decoded.get('since_lamport_clock'))).slice(0, 1), [0]);
  assert.equal(wallRequests().length, 3);
  const highest = Math.max(...query(b, 'SELECT lamport_clock AS c FROM posts WHERE author_peer_id = ?', infoA.peerId).map((p) => p.c));

  // The refresh asks once, from the highest clock read, and gets nothing old.
  const next = b.events.length;
  assert.equal(await b.call('sync_feed_from_relay'), 1);
  const nothing = await b.waitForEvent((e) => e.type === 'wall_posts_received', 'the refresh', { from: next });
  assert.equal(nothing.post_count, 0);
  assert.equal(wallRequests().length, 4);
  assert.equal(Number(wallRequests()[3].decoded.get('since_lamport_clock')), highest);

  // A new public post: the refresh brings that one only.
  const fresh = await a.call('create_post', { contentType: 'text', contentText: 'fresh', visibility: 'public' });
  await a.waitForEvent((e) => e.type === 'wall_post_synced' && e.post_id === fresh.postId, 'the new post on the relay');
  const last = b.events.length;
  assert.equal(await b.call('sync_feed_from_relay'), 1);
  const one = await b.waitForEvent((e) => e.type === 'wall_posts_received', 'the new post', { from: last });
  assert.equal(one.post_count, 1);
  assert.equal((await b.call('get_post', { postId: fresh.postId })).contentText, 'fresh');
  assert.equal(wallRequests().length, 5);
});

test('a board of 130 posts is read back to its first, page by page', async () => {
  const { r, people: [{ app: a }, { app: b, info: infoB }, { app: c }] } =
    await onRelay('board-pages-a', 'board-pages-b', 'board-pages-c');
  await online(r, [a, b, c]);
  for (let i = 0; i < 130; i++) {
    await a.call('submit_board_post', { relayPeerId: r.relayId, boardId: 'general', contentText: `board post ${i}` });
  }
  await until('130 posts on the relay', async () => r.state.posts.length === 130);
  const boardRequests = () =>
    r.log.filter((l) => l.peer === infoB.peerId && l.decoded?.get?.('type') === 'get_board_posts' && l.verdict === 'valid');
  const cached = async (app) => {
    const out = [];
    let page = await app.call('get_board_posts', { relayPeerId: r.relayId, boardId: 'general', limit: 50 });
    while (page.length > 0) {
      out.push(...page);
      const last = page[page.length - 1];
      page = await app.call('get_board_posts', { relayPeerId: r.relayId, boardId: 'general', limit: 50,
        beforeTimestamp: last.createdAt, beforeId: last.postId });
    }
    return out.map((p) => p.contentText);
  };
  const all = Array.from({ length: 130 }, (_, i) => `board post ${i}`);

  // B syncs: the newest page, then older ones following has_more, in one call.
  const before = boardRequests().length;
  assert.equal(await b.call('sync_board', { relayPeerId: r.relayId, boardId: 'general' }), null);
  await until('130 posts cached on B', async () => (await cached(b)).length === 130);
  assert.deepEqual((await cached(b)).sort(), [...all].sort());
  assert.equal(boardRequests().length - before, 3);

  // C reads back in time: each call asks for the page before its oldest cached post.
  for (const [held, pages] of [[50, 1], [100, 2], [130, 3]]) {
    const mark = c.events.length;
    assert.equal(await c.call('sync_board', { relayPeerId: r.relayId, boardId: 'general', older: true }), null);
    await c.waitForEvent((e) => e.type === 'board_posts_received', `page ${pages}`, { from: mark });
    assert.equal((await cached(c)).length, held);
  }
  const first = await c.call('sync_board', { relayPeerId: r.relayId, boardId: 'general', older: true });
  assert.equal(first, null);
  const end = await c.waitForEvent((e) => e.type === 'board_posts_received' && e.post_count === 0, 'nothing older');
  assert.equal(end.board_id, 'general');
  assert.deepEqual((await cached(c)).sort(), [...all].sort());
  assert.ok((await cached(c)).includes('board post 0'));

  // A refresh with one new post: the newest page only, no paging back.
  // created_at counts seconds and ties go by post id: the late post comes in
  // a later second than the 130, which may all fall within one or two.
  const newest = Math.max(...r.state.posts.map((p) => Number(p.created_at)));
  await until('a second after the newest post', async () => Date.now() / 1000 >= newest + 1);
  await a.call('submit_board_post', { relayPeerId: r.relayId, boardId: 'general', contentText: 'late' });
  await until('131 posts on the relay', async () => r.state.posts.length === 131);
  const again = boardRequests().length;
  const mark = b.events.length;
  assert.equal(await b.call('sync_board', { relayPeerId: r.relayId, boardId: 'general' }), null);
  await b.waitForEvent((e) => e.type === 'board_posts_received', 'the refresh', { from: mark });
  await until('the late post on B', async () => (await cached(b)).includes('late'));
  assert.equal(boardRequests().length - again, 1);
});

test('a relay whose pages never end or go backwards is followed no further than its bound', async () => {
  const { r, people: [{ app: a, info: infoA }, { app: b, info: infoB }] } = await onRelay('relay-bound-a', 'relay-bound-b');
  await friends(b, infoA, false);
  for (let i = 0; i < 25; i++) {
    await a.call('create_post', { contentType: 'text', contentText: `post ${i}`, visibility: 'public' });
  }
  const clocks = query(a, 'SELECT lamport_clock AS c FROM posts ORDER BY lamport_clock').map((p) => p.c);
  await online(r, [a, b]);
  assert.equal(await a.call('sync_wall_to_relay'), 25);
  await until('25 posts on the relay', async () => r.state.walls.get(infoA.peerId)?.size === 25);

  const asked = () => r.log.filter((l) => l.peer === infoB.peerId && l.decoded?.get?.('type') === 'get_wall_posts')
    .map((l) => Number(l.decoded.get('since_lamport_clock')));
  const held = () => query(b, 'SELECT COUNT(*) AS n FROM posts WHERE author_peer_id = ?', infoA.peerId)[0].n;

  // A wall that always has more: ten pages in one call, the rest waits for the next.
  r.faults.get_wall_posts = 'endless';
  assert.equal(await b.call('sync_feed_from_relay', { limit: 2 }), 1);
  await until('the bound in the log', async () => logOf(b).includes('10 pages read, the rest waits'));
  assert.deepEqual(asked(), Array.from({ length: 10 }, (_, k) => (k === 0 ? 0 : clocks[2 * k - 1])));
  assert.equal(held(), 20);

  // A page of clocks at or below the one asked from stops the paging; the cursor stays.
  r.faults.get_wall_posts = 'backwards';
  assert.equal(await b.call('sync_feed_from_relay', { limit: 2 }), 1);
  await until('the stall in the log', async () => logOf(b).includes(`did not advance past ${clocks[19]}; paging stopped`));
  assert.deepEqual(asked().slice(10), [clocks[19]]);

  // A sound relay again: the rest from the cursor, and no more.
  delete r.faults.get_wall_posts;
  assert.equal(await b.call('sync_feed_from_relay', { limit: 2 }), 1);
  await until('25 posts on B', async () => held() === 25);
  assert.deepEqual(asked().slice(11), [clocks[19], clocks[21], clocks[23]]);

  // A board whose pages never end: the page before the oldest is empty and the paging stops.
  for (let i = 0; i < 3; i++) {
    await a.call('submit_board_post', { relayPeerId: r.relayId, boardId: 'general', contentText: `board ${i}` });
  }
  await until('3 board posts on the relay', async () => r.state.posts.length === 3);
  r.faults.get_board_posts = 'endless';
  assert.equal(await b.call('sync_board', { relayPeerId: r.relayId, boardId: 'general' }), null);
  await until('the board stall in the log', async () => logOf(b).includes('a page did not advance; paging stopped'));
  const boardAsked = r.log.filter((l) => l.peer === infoB.peerId && l.decoded?.get?.('type') === 'get_board_posts');
  assert.equal(boardAsked.length, 2);
  assert.equal((await b.call('get_board_posts', { relayPeerId: r.relayId, boardId: 'general', limit: 50 })).length, 3);
});

test('a deletion the relay missed: a friend who never held the post refuses it from the relay, and the relay is asked again', async () => {
  const { r, people: [{ app: a, info: infoA }, { app: b, info: infoB }, { app: c }] } =
    await onRelay('gone-a', 'gone-b', 'gone-c');
  await friends(a, infoB);
  await friends(b, infoA, false);
  await friends(c, infoA, false);
  await online(r, [a, b, c]);
  const doomed = await a.call('create_post', { contentType: 'text', contentText: 'gone soon', visibility: 'public' });
  const kept = await a.call('create_post', { contentType: 'text', contentText: 'stays', visibility: 'public' });
  for (const p of [doomed, kept]) {
    await a.waitForEvent((e) => e.type === 'wall_post_synced' && e.post_id === p.postId, 'the post on the relay');
  }
  const onRelayWall = (id) => r.state.walls.get(infoA.peerId)?.get(id);
  const deletionsTried = () =>
    r.log.filter((l) => l.peer === infoA.peerId && l.decoded?.get?.('type') === 'delete_wall_post').length;

  // A deletes P with its network stopped; back online, its relay deletion is
  // sent but does not get through.
  await a.call('stop_network');
  assert.equal(await a.call('delete_post', { postId: doomed.postId }), null);
  r.faults.delete_wall_post = 'drop';
  await a.call('start_network');
  await until('the deletion tried on the relay', async () => deletionsTried() >= 1);
  assert.equal(onRelayWall(doomed.postId).withdrawn, false);
  assert.deepEqual(query(a, 'SELECT post_id FROM relay_deletions_pending').map((x) => x.post_id), [doomed.postId]);

  // B never held P: its sync with A remembers the deletion, and P offered by the relay is refused.
  await connect(b, a, infoA);
  assert.equal(await b.call('sync_feed', { limit: 50 }), null);
  await until('the deletion remembered on B', async () =>
    query(b, 'SELECT COUNT(*) AS n FROM remembered_deletions WHERE post_id = ?', doomed.postId)[0].n === 1);
  let mark = b.events.length;
  assert.equal(await b.call('sync_feed_from_relay'), 1);
  const offered = await b.waitForEvent((e) => e.type === 'wall_posts_received', 'A\'s wall', { from: mark });
  assert.equal(offered.post_count, 2);
  assert.equal(await b.call('get_post', { postId: doomed.postId }), null);
  assert.deepEqual((await b.call('get_feed', {})).map((p) => p.postId), [kept.postId]);

  // Still refused after B's restart, asked from the beginning of A's wall.
  await b.end();
  await b.start();
  await b.call('unlock_identity', { passphrase: 'pass gone-b' });
  mark = b.events.length;
  await online(r, [b]);
  await b.waitForEvent((e) => e.type === 'relay_connected', 'the relay reservation', { from: mark });
  assert.equal(await b.call('fetch_contact_wall_from_relay', { authorPeerId: infoA.peerId, sinceLamportClock: 0 }), null);
  const again = await b.waitForEvent((e) => e.type === 'wall_posts_received', 'A\'s wall again', { from: mark });
  assert.equal(again.post_count, 2);
  assert.equal(await b.call('get_post', { postId: doomed.postId }), null);
  assert.deepEqual((await b.call('get_feed', {})).map((p) => p.postId), [kept.postId]);

  // The relay reachable again (A's network comes back): the queued deletion goes, and a fresh reader never sees P.
  const tried = deletionsTried();
  delete r.faults.delete_wall_post;
  await a.call('stop_network');
  await a.call('start_network');
  await until('P withdrawn on the relay', async () => onRelayWall(doomed.postId).withdrawn);
  await until('nothing pending on A', async () => query(a, 'SELECT COUNT(*) AS n FROM relay_deletions_pending')[0].n === 0);
  assert.ok(deletionsTried() > tried);
  mark = c.events.length;
  assert.equal(await c.call('sync_feed_from_relay'), 1);
  const fresh = await c.waitForEvent((e) => e.type === 'wall_posts_received', 'A\'s wall on C', { from: mark });
  assert.equal(fresh.post_count, 1);
  assert.equal((await c.call('get_post', { postId: kept.postId })).contentText, 'stays');
  assert.equal(await c.call('get_post', { postId: doomed.postId }), null);
});

test('a relay deletion refused in passing goes again; a contacts post\'s id never reaches the relay', async () => {
  const { r, people: [{ app: a, info: infoA }] } = await onRelay('refused-a');
  await online(r, [a]);
  const doomed = await a.call('create_post', { contentType: 'text', contentText: 'refused once', visibility: 'public' });
  const hidden = await a.call('create_post', { contentType: 'text', contentText: 'friends only', visibility: 'contacts' });
  await a.waitForEvent((e) => e.type === 'wall_post_synced' && e.post_id === doomed.postId, 'the post on the relay');
  // A push the relay never takes.
  r.faults.submit_wall_post = 'drop';
  const lost = await a.call('create_post', { contentType: 'text', contentText: 'never stored', visibility: 'public' });
  await until('the lost push', async () => r.log.some((l) => l.dropped && l.decoded.get('post_id') === lost.postId));
  delete r.faults.submit_wall_post;

  const deletions = (id) =>
    r.log.filter((l) => l.decoded?.get?.('type') === 'delete_wall_post' && l.decoded.get('post_id') === id);
  const pending = () => query(a, 'SELECT post_id FROM relay_deletions_pending ORDER BY id').map((x) => x.post_id);
  const onRelayWall = (id) => r.state.walls.get(infoA.peerId).get(id);

  // The relay refuses the first deletion as stale: it stays pending, the post on the relay.
  // (The contacts post goes first: a step a later deletion queued could send
  // the refused one again before the count below.)
  r.faults.delete_wall_post = 'refuse';
  let mark = a.events.length;
  for (const p of [hidden, doomed]) assert.equal(await a.call('delete_post', { postId: p.postId }), null);
  await a.waitForEvent((e) => e.type === 'board_sync_error' && e.error === 'stale request', 'the refusal', { from: mark });
  assert.equal(deletions(doomed.postId).length, 1);
  assert.deepEqual(pending(), [doomed.postId]);
  assert.equal(onRelayWall(doomed.postId).withdrawn, false);

  // The next step (a new post) sends it again; a confirmation of another post settles nothing.
  r.faults.delete_wall_post = 'other_post';
  mark = a.events.length;
  const between = await a.call('create_post', { contentType: 'text', contentText: 'between', visibility: 'public' });
  await a.waitForEvent((e) => e.type === 'wall_post_deleted_on_relay', 'the wrong confirmation', { from: mark });
  assert.equal(deletions(doomed.postId).length, 2);
  assert.deepEqual(pending(), [doomed.postId]);

  // Once more: the relay withdraws the post and the deletion is settled.
  delete r.faults.delete_wall_post;
  const next = await a.call('create_post', { contentType: 'text', contentText: 'next', visibility: 'public' });
  await until('the post withdrawn on the relay', async () => onRelayWall(doomed.postId).withdrawn);
  await until('nothing pending on A', async () => pending().length === 0);
  assert.equal(deletions(doomed.postId).length, 3);
  await a.waitForEvent((e) => e.type === 'wall_post_synced' && e.post_id === next.postId, 'the next post on the relay');

  // A relay that holds no such post settles the deletion too.
  mark = a.events.length;
  assert.equal(await a.call('delete_post', { postId: lost.postId }), null);
  await a.waitForEvent((e) => e.type === 'board_sync_error' && e.error === 'Wall post not found', 'no such post', { from: mark });
  await until('nothing pending after it', async () => pending().length === 0);
  assert.equal(deletions(lost.postId).length, 1);

  // The contacts post never went, nor its id in any request.
  const hiddenHex = Buffer.from(hidden.postId).toString('hex');
  assert.ok(r.log.every((l) => !l.bytes.includes(hiddenHex)), 'the contacts post\'s id reached the relay');
  // What stands on the relay is what A noted as sent there.
  assert.deepEqual(query(a, 'SELECT post_id FROM relay_sent_posts').map((x) => x.post_id).sort(), [between.postId, next.postId].sort());
});

test('a relay copy lists pictures, videos and sounds, and a friend reading only the relay fetches the sound', async () => {
  const { r, people: [{ app: a, info: infoA }, { app: b, info: infoB }] } = await onRelay('kinds-a', 'kinds-b');
  // Contacts without a wall grant: B reads A's wall from the relay only; A serves B its files.
  await friends(a, infoB, false);
  await friends(b, infoA, false);
  const files = [
    ['shot.png', png(3000), 'image', 'image/png'],
    ['clip.avi', avi(4000), 'video', 'video/x-msvideo'],
    ['tune.wav', wav(0.25), 'audio', 'audio/wav'],
  ];
  const post = await a.call('create_post', { contentType: 'text', contentText: 'all kinds', visibility: 'public' });
  const hashes = [];
  for (const [i, [name, bytes, type, mime]] of files.entries()) {
    const file = join(a.root, name);
    writeFileSync(file, bytes);
    const hash = await a.call('store_media', { filePath: file, mimeType: mime });
    hashes.push(hash);
    await a.call('add_post_media', {
      params: { postId: post.postId, mediaHash: hash, mediaType: type, mimeType: mime, fileName: name, fileSize: bytes.length, sortOrder: i },
    });
  }
  const kinds = hashes.map((h, i) => [h, files[i][2]]);
  await online(r, [a, b]);
  assert.equal(await a.call('sync_wall_to_relay'), 1);
  const copy = () => r.state.walls.get(infoA.peerId)?.get(post.postId);
  await until('the post on the relay', async () => copy());
  assert.deepEqual(copy().media_items.map((m) => [m.media_hash, m.media_type]), kinds);

  const mark = b.events.length;
  assert.equal(await b.call('sync_feed_from_relay'), 1);
  const read = await b.waitForEvent((e) => e.type === 'wall_posts_received', 'A\'s wall', { from: mark });
  assert.equal(read.post_count, 1);
  assert.deepEqual((await b.call('get_post_media', { postId: post.postId })).map((m) => [m.mediaHash, m.mediaType]), kinds);

  // The preloader reaches A through the relay and fetches each file, the sound among them.
  const fetched = (hash) => b.networkEvents.some((e) => e.type === 'media_fetched' && e.media_hash === hash);
  let asked = 0;
  await until('every file fetched from A, the sound among them', async () => {
    if (!hashes.every(fetched) && Date.now() - asked > 2000) {
      asked = Date.now();
      await b.call('preload_missing_media');
    }
    return hashes.every(fetched);
  }, 60000);
  assert.equal(await b.call('has_media', { hash: hashes[2] }), true);
});

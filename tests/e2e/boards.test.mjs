// Community boards end to end: two headless instances of the program and a
// community relay double (js-libp2p, its own CBOR) as their public relay.
// The reservation leads to the probe and the auto-join; posts made on a board
// by one are read by the other, deleted posts stay gone, walls are pushed,
// read and withdrawn; faulty relay answers store nothing; a raw peer's board
// request to an instance is refused with the 37 bytes of "Not a relay server".
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { Instance, stopAll, until, load } from './lib/instance.mjs';
import { startCommunityRelay, examples, BOARD, encode } from './lib/community_relay.mjs';
import { readAll, writeAll } from '../interop/lib/js_side.mjs';

const instances = [];
const relays = [];
const nodes = [];

after(async () => {
  try {
    await stopAll(instances);
  } finally {
    for (const r of relays) await r.stop();
    for (const n of nodes) await n.stop();
  }
});

async function relay(options) {
  const r = await startCommunityRelay(options);
  relays.push(r);
  return r;
}

async function person(name, env) {
  const app = new Instance({ name, env });
  instances.push(app);
  await app.start();
  const info = await app.call('create_identity', { request: { displayName: name, passphrase: `pass ${name}` } });
  assert.equal(await app.call('start_network'), null);
  return { app, info };
}

const typeIndex = (app, type, pred = () => true) =>
  app.events.findIndex((m) => m.event === 'ostrel:network' && m.payload.type === type && pred(m.payload));

test('the relay double writes the worked examples byte for byte', () => {
  const ex = examples();
  assert.equal(ex.notARelay.toString('hex'),
    'a2647479706565657272 6f72656572726f72724e6f7420612072656c617920736572766572'.replace(/ /g, ''));
  assert.equal(ex.wallPostStored.length, 34);
  assert.equal(ex.boardInfo.toString('hex'),
    'a468626f6172645f6964626231646e616d656747656e6572616c6b6465736372697074696f6ef66a69735f64656661756c74f5');
  assert.equal(ex.mediaItem.toString('hex'),
    'a86a6d656469615f6861736861686a6d656469615f7479706565696d616765696d696d655f7479706569696d6167652f706e' +
    '676966696c655f6e616d6565612e706e676966696c655f73697a65190400657769647468f666686569676874f66a736f72745f6f7264657200');
});

test('boards: auto-join, posting, syncing, deleting and walls against a community relay', async () => {
  const r = await relay();
  const env = { OSTREL_PUBLIC_RELAYS: r.address };
  const { app: a, info: infoA } = await person('boards-a', env);
  const { app: b } = await person('boards-b', env);

  // The reservation leads to the probe: RegisterPeer, then ListBoards, then the auto-join.
  for (const app of [a, b]) {
    await app.waitForEvent((e) => e.type === 'board_list_received' && e.relay_peer_id === r.relayId, 'boards');
    const joined = typeIndex(app, 'community_auto_joined');
    assert.ok(joined >= 0 && joined < typeIndex(app, 'board_list_received'), 'joined before the board list');
    const communities = await app.call('get_communities');
    assert.deepEqual(communities.map((c) => [c.relayPeerId, c.communityName, c.lastSyncAt]), [[r.relayId, null, null]]);
  }
  const boards = await a.call('get_boards', { relayPeerId: r.relayId });
  assert.deepEqual(boards.map((x) => x.boardId), ['general', 'Zeta', 'random']);
  assert.deepEqual(Object.keys(boards[0]), ['boardId', 'relayPeerId', 'name', 'description', 'isDefault']);

  // A posts; B syncs the board and reads the post.
  assert.equal(await a.call('submit_board_post', { relayPeerId: r.relayId, boardId: 'general', contentText: 'hello board' }), null);
  const accepted = await a.waitForEvent((e) => e.type === 'board_post_submitted', 'acceptance');
  assert.equal(await b.call('sync_board', { relayPeerId: r.relayId, boardId: 'general' }), null);
  await b.waitForEvent((e) => e.type === 'board_posts_received' && e.post_count === 1, 'the page on B');
  const onB = await b.call('get_board_posts', { relayPeerId: r.relayId, boardId: 'general' });
  assert.deepEqual(onB.map((p) => [p.postId, p.authorPeerId, p.contentText, p.authorDisplayName]),
    [[accepted.post_id, infoA.peerId, 'hello board', 'boards-a']]);

  // A deletes it: gone from A's cache, and B's next sync keeps it gone.
  assert.equal(await a.call('sync_board', { relayPeerId: r.relayId, boardId: 'general' }), null);
  await until('the post cached on A', async () =>
    (await a.call('get_board_posts', { relayPeerId: r.relayId, boardId: 'general' })).length === 1);
  assert.equal(await a.call('delete_board_post', { relayPeerId: r.relayId, postId: accepted.post_id }), null);
  await until('the deletion cached on A', async () =>
    (await a.call('get_board_posts', { relayPeerId: r.relayId, boardId: 'general' })).length === 0);
  const from = b.events.length;
  assert.equal(await b.call('sync_board', { relayPeerId: r.relayId, boardId: 'general' }), null);
  await b.waitForEvent((e) => e.type === 'board_posts_received', 'the second page on B', { from });
  assert.deepEqual(await b.call('get_board_posts', { relayPeerId: r.relayId, boardId: 'general' }), []);

  // Walls: a public post goes to the relay by itself; the whole wall on request.
  const p1 = await a.call('create_post', { contentType: 'text', contentText: 'on my wall', visibility: 'public' });
  await a.waitForEvent((e) => e.type === 'wall_post_synced' && e.post_id === p1.postId, 'the pushed post');
  await a.call('create_post', { contentType: 'text', contentText: 'contacts only', visibility: 'contacts' });
  const p2 = await a.call('create_post', { contentType: 'text', contentText: 'with pictures', visibility: 'public' });
  const hashes = ['a', 'b'].map((c) => c.repeat(64));
  for (const [i, mediaHash] of hashes.entries()) {
    await a.call('add_post_media', { params: { postId: p2.postId, mediaHash, mediaType: 'image', mimeType: 'image/png',
      fileName: `${i}.png`, fileSize: 10, sortOrder: i } });
  }
  assert.equal(await a.call('sync_wall_to_relay'), 2);

  // B, A's contact, reads A's wall: an altered post and a media item with a
  // bad hash are dropped, the rest is stored.
  const bytes = (b64) => [...Buffer.from(b64, 'base64')];
  await b.call('add_contact', { peerId: infoA.peerId, publicKey: bytes(infoA.publicKey),
    x25519Public: bytes(infoA.x25519Public), displayName: 'A', avatarHash: null, bio: null });
  r.faults.get_wall_posts = ['altered_post', 'bad_media_hash'];
  assert.equal(await b.call('fetch_contact_wall_from_relay', { authorPeerId: infoA.peerId }), null);
  const wall = await b.waitForEvent((e) => e.type === 'wall_posts_received', 'A\'s wall on B');
  assert.deepEqual([wall.relay_peer_id, wall.author_peer_id, wall.post_count], [r.relayId, infoA.peerId, 2]);
  assert.equal(await b.call('get_post', { postId: p1.postId }), null);
  assert.deepEqual((await b.call('get_post_media', { postId: p2.postId })).map((m) => m.mediaHash), [hashes[1]]);
  delete r.faults.get_wall_posts;
  const mark = b.events.length;
  assert.equal(await b.call('sync_feed_from_relay'), 1);
  await b.waitForEvent((e) => e.type === 'wall_posts_received', 'A\'s wall again', { from: mark });
  const feed = await b.call('get_feed');
  assert.deepEqual(feed.map((p) => p.contentText).sort(), ['on my wall', 'with pictures']);
  assert.equal(await a.call('delete_wall_post_on_relay', { postId: p1.postId }), null);
  await a.waitForEvent((e) => e.type === 'wall_post_deleted_on_relay' && e.post_id === p1.postId, 'the withdrawal');

  // Every request the double saw was valid, tag first, signatures as arrays.
  const heads = new Set(r.log.map((l) => l.bytes.slice(0, 2)));
  for (const h of ['a6', 'a4', 'a9', 'a7', 'a5', 'ac']) assert.ok(heads.has(h), `a request with head ${h}`);
  for (const l of r.log) {
    assert.equal(l.verdict, 'valid', l.bytes);
    assert.equal(l.bytes.slice(2, 12), '6474797065', 'type first');
    assert.ok(l.bytes.includes('9840'), 'a 64-byte signature as an array');
  }
});

test('join_community registers then lists boards; faulty answers store nothing', async () => {
  const r = await relay({ seed: 9 });
  const { app: a } = await person('boards-join', { OSTREL_PUBLIC_RELAYS: '' });

  // The command's own refusals.
  const refusals = [
    ['join_community', { relayAddress: 'localhost:4001' }, /^Network error: Invalid address: /],
    ['join_community', { relayAddress: '/ip4/127.0.0.1/tcp/4001' }, /^Network error: Address must contain peer ID \(\/p2p\/\.\.\.\)$/],
    ['sync_board', { relayPeerId: '0bad', boardId: 'g' }, /^Network error: Invalid peer ID: base-58 decode error: /],
    ['sync_board', { relayPeerId: '', boardId: 'g' }, /^Network error: Invalid peer ID: invalid multihash$/],
    ['sync_feed_from_relay', {}, /^Network error: No relay connected\. Please connect to a relay first\.$/],
  ];
  for (const [name, args, details] of refusals) {
    const answer = await a.command(name, args);
    assert.equal(answer.value.code, 'NETWORK_ERROR', name);
    assert.match(answer.value.details, details);
  }
  const fraction = await a.command('get_board_posts', { relayPeerId: r.relayId, boardId: 'g', limit: 2.5 });
  assert.notEqual(fraction.status, 200);
  assert.equal(fraction.value?.code, undefined, 'the dispatcher\'s argument error');

  // A BoardList missing a name fails whole: no boards, the error reaches the page.
  r.faults.list_boards = 'missing_name';
  assert.equal(await a.call('join_community', { relayAddress: r.address }), null);
  const failed = await a.waitForEvent((e) => e.type === 'board_sync_error', 'the refused board list');
  assert.equal(failed.error, 'Failed to reach relay: missing field `name`');
  assert.deepEqual(r.log.map((l) => l.decoded.get('type')), ['register_peer', 'list_boards']);
  assert.deepEqual(await a.call('get_boards', { relayPeerId: r.relayId }), []);

  delete r.faults.list_boards;
  const from = a.events.length;
  assert.equal(await a.call('join_community', { relayAddress: r.address }), null);
  await a.waitForEvent((e) => e.type === 'board_list_received', 'the board list', { from });
  assert.equal((await a.call('get_boards', { relayPeerId: r.relayId }))[0].isDefault, true);

  // Two posts on the board, then answers that must change nothing or only drop the forged.
  for (const text of ['one', 'two']) {
    await a.call('submit_board_post', { relayPeerId: r.relayId, boardId: 'random', contentText: text });
  }
  await until('two posts on the relay', () => r.state.posts.length === 2);
  const cases = [
    ['byte_signature', 'Failed to reach relay: invalid type: byte array, expected a sequence'],
    ['wrong_variant', /^Failed to reach relay: unexpected answer `post_accepted`/],
    ['half_float', /^Failed to reach relay: /],
    ['oversize', /^Failed to reach relay: /],
    ['long_id', 'Failed to reach relay: a post id of 1000 bytes in an answer'],
    // A relay's text reaches the page cut short.
    ['long_error', /^x{253}…$/],
  ];
  for (const [fault, text] of cases) {
    r.faults.get_board_posts = fault;
    const mark = a.events.length;
    await a.call('sync_board', { relayPeerId: r.relayId, boardId: 'random' });
    const e = await a.waitForEvent((x) => x.type === 'board_sync_error', fault, { from: mark });
    if (typeof text === 'string') assert.equal(e.error, text, fault);
    else assert.match(e.error, text, fault);
    assert.deepEqual(await a.call('get_board_posts', { relayPeerId: r.relayId, boardId: 'random' }), [], fault);
  }
  for (const fault of ['forged_post', 'altered_post', 'lenient', 'array_form']) {
    r.faults.get_board_posts = fault;
    const mark = a.events.length;
    await a.call('sync_board', { relayPeerId: r.relayId, boardId: 'random' });
    await a.waitForEvent((x) => x.type === 'board_posts_received', fault, { from: mark });
    const cached = await a.call('get_board_posts', { relayPeerId: r.relayId, boardId: 'random' });
    assert.ok(cached.every((p) => !/forged|altered/.test(p.contentText)), fault);
  }
  const texts = (await a.call('get_board_posts', { relayPeerId: r.relayId, boardId: 'random' })).map((p) => p.contentText);
  assert.deepEqual(texts.sort(), ['one', 'two']);
});

test('a community left stays left after a restart until the user joins it again', async () => {
  const r = await relay({ seed: 11 });
  const name = 'boards-leave';
  const { app: a, info } = await person(name, { OSTREL_PUBLIC_RELAYS: r.address });
  await a.waitForEvent((e) => e.type === 'community_auto_joined' && e.relay_peer_id === r.relayId, 'the auto-join');
  assert.equal(await a.call('leave_community', { relayPeerId: r.relayId }), null);
  assert.deepEqual(await a.call('get_communities'), []);

  // The reservation after the restart does not probe the relay: the user's own join is the only registration.
  const registrations = () =>
    r.log.filter((l) => l.peer === info.peerId && l.decoded?.get?.('type') === 'register_peer').length;
  await a.end();
  await a.start();
  await a.call('unlock_identity', { passphrase: `pass ${name}` });
  const before = registrations();
  const mark = a.events.length;
  assert.equal(await a.call('start_network'), null);
  await a.waitForEvent((e) => e.type === 'relay_connected', 'the reservation', { from: mark });
  assert.deepEqual(await a.call('get_communities'), []);
  assert.equal(await a.call('join_community', { relayAddress: r.address }), null);
  await a.waitForEvent((e) => e.type === 'board_list_received' && e.relay_peer_id === r.relayId, 'the join', { from: mark });
  assert.equal(registrations() - before, 1);
  assert.deepEqual((await a.call('get_communities')).map((c) => c.relayPeerId), [r.relayId]);
  assert.equal(a.events.slice(mark).filter((m) => m.payload?.type === 'community_auto_joined').length, 0);
});

test('a raw peer\'s board request to an instance, decodable or not, gets exactly "Not a relay server"', async () => {
  const { app: a } = await person('boards-raw', { OSTREL_PUBLIC_RELAYS: '' });
  const { createLibp2p } = await load('libp2p');
  const { tcp } = await load('@libp2p/tcp');
  const { noise } = await load('@chainsafe/libp2p-noise');
  const { yamux } = await load('@chainsafe/libp2p-yamux');
  const { multiaddr } = await load('@multiformats/multiaddr');
  const node = await createLibp2p({ addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] }, transports: [tcp()],
    connectionEncrypters: [noise()], streamMuxers: [yamux()] });
  nodes.push(node);
  const address = await until('a loopback address', async () =>
    (await a.call('get_listening_addresses')).find((s) => s.startsWith('/ip4/127.0.0.1/tcp/')));
  const request = Buffer.from(encode(new Map([['type', 'list_boards'], ['requester_peer_id', node.peerId.toString()],
    ['timestamp', Math.floor(Date.now() / 1000)], ['signature', new Uint8Array(64)]])));
  const undecodable = Buffer.from([0xff, 0x00, 0x13, 0x37]);
  for (const bytes of [request, undecodable]) {
    const stream = await node.dialProtocol(multiaddr(address), BOARD);
    const reading = readAll(stream, 1024);
    await writeAll(stream, bytes);
    await stream.close();
    assert.deepEqual(await reading, examples().notARelay);
  }
});

// Media between three headless instances and a raw js-libp2p peer. A
// attaches a stored PNG to a post; B (A's contact) and C (blocked by A) hold
// that post and its media row, written into their stopped stores. B's
// preloader fetches the file from A into media/HH/HASH.png and announces it;
// C is refused and stores nothing. A raw js-libp2p contact J of A, signing
// its own requests, gets the attached file and is refused everything else.
// Raw js-libp2p authors answer B's fetches with altered bytes, another
// intact file, a file past the largest, an answer past the limit or a cut
// byte string (nothing stored, a failure event), an SVG (kept as .bin) or
// the file as a byte string (stored); one that never answers has at most 8
// fetches open. A chat attachment A sends B, or adds by an edit, is fetched
// by B on receipt and refused to C.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { generateKeyPairSync, createHash } from 'node:crypto';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { DatabaseSync } from 'node:sqlite';
import { Instance, load, stopAll, until } from './lib/instance.mjs';
import { readAll, writeAll, tcpNodeOptions } from '../interop/lib/js_side.mjs';
import { befriend, loopbackAddress } from './lib/chat.mjs';
import { png } from './lib/media.mjs';
import { storeReceivedPosts } from './lib/post_store.mjs';
import { logOf, storedMediaFile } from './lib/program_files.mjs';
import { head, int, text } from './lib/canonical_cbor.mjs';

const MEDIA = '/ostrel/media/1.0.0';
const modules = join(dirname(fileURLToPath(import.meta.url)), '..', 'interop', 'node_modules');
const instances = [];
const jsNodes = [];
after(async () => {
  try {
    await stopAll(instances);
  } finally {
    await Promise.all(jsNodes.map((n) => n.stop()));
  }
});

// A raw js-libp2p node with its own Ed25519 key.
async function rawPeer() {
  const { createLibp2p } = await load('libp2p');
  const { identify } = await load('@libp2p/identify');
  const { generateKeyPair } = await import(pathToFileURL(join(modules, '@libp2p/crypto/dist/src/keys/index.js')).href);
  const privateKey = await generateKeyPair('Ed25519');
  const node = await createLibp2p(tcpNodeOptions({ privateKey, services: { identify: identify() } }));
  jsNodes.push(node);
  return { node, privateKey, id: node.peerId.toString() };
}

const b64 = (s) => [...Buffer.from(s, 'base64')];
const map = (entries) => Buffer.concat([head(5, entries.length), ...entries.flatMap(([k, v]) => [text(k), v])]);
const intArray = (b) => Buffer.concat([head(4, b.length), ...[...b].map((x) => head(0, x))]);
const byteString = (b) => Buffer.concat([head(2, b.length), Buffer.from(b)]);

// The signed part of a media request, then the request with its signature
// written by `sig` (an array of integers on the wire).
const fetchSignable = (r) => map([['media_hash', text(r.hash)], ['requester_peer_id', text(r.requester)], ['timestamp', int(r.timestamp)]]);
const fetchRequest = (r, signature, sig = intArray) => map([
  ['media_hash', text(r.hash)], ['requester_peer_id', text(r.requester)], ['timestamp', int(r.timestamp)],
  ['signature', sig(signature)],
]);

// Sends one request; answers the response bytes (empty without an answer).
async function mediaExchange(node, peer, request) {
  const stream = await node.dialProtocol(peer, MEDIA);
  const reading = readAll(stream, 11 * 1024 * 1024).catch(() => Buffer.alloc(0));
  await writeAll(stream, request);
  await stream.close().catch(() => {});
  return Buffer.from(await reading);
}

// Writes A's post and its media row into a stopped instance's store.
function holdPost(i, post, media) {
  storeReceivedPosts(i, [post]);
  const db = new DatabaseSync(join(i.dataDir, 'ostrel.db'));
  try {
    db.prepare('INSERT INTO post_media (post_id, media_hash, media_type, mime_type, file_name, file_size) VALUES (?, ?, ?, ?, ?, ?)')
      .run(post.postId, media.hash, 'image', 'image/png', 'picture.png', media.size);
  } finally {
    db.close();
  }
}

test('a contact preloads an attached image; a blocked peer and a raw peer\'s bad requests get nothing', async () => {
  const env = { OSTREL_PUBLIC_RELAYS: '' };
  const a = new Instance({ name: 'media-a', env });
  const b = new Instance({ name: 'media-b', env });
  const c = new Instance({ name: 'media-c', env });
  instances.push(a, b, c);
  await Promise.all([a.start(), b.start(), c.start()]);
  const identity = (i, name) => i.call('create_identity', { request: { displayName: name, passphrase: `pass ${name}` } });
  const [infoA, infoB, infoC] = await Promise.all([identity(a, 'A'), identity(b, 'B'), identity(c, 'C')]);
  const contact = (i, info) => i.call('add_contact', {
    peerId: info.peerId, publicKey: b64(info.publicKey), x25519Public: b64(info.x25519Public), displayName: info.displayName,
  });
  await contact(a, infoB);
  await contact(a, infoC);
  await a.call('block_contact', { peerId: infoC.peerId });

  // A attaches a PNG stored from a file; another one stays unattached.
  const picture = png(4096);
  const file = join(a.root, 'picture.png');
  writeFileSync(file, picture);
  const hash = await a.call('store_media', { filePath: file, mimeType: 'image/png' });
  assert.equal(hash, createHash('sha256').update(picture).digest('hex'));
  const loose = await a.call('store_media_bytes', { data: [...png(300)], mimeType: 'image/png' });
  const post = await a.call('create_post', { contentType: 'image', contentText: 'a picture' });
  await a.call('add_post_media', {
    params: { postId: post.postId, mediaHash: hash, mediaType: 'image', mimeType: 'image/png', fileName: 'picture.png', fileSize: picture.length },
  });

  for (const [i, info] of [[b, infoB], [c, infoC]]) {
    await i.end();
    holdPost(i, { postId: post.postId, author: infoA.peerId, text: 'a picture', createdAt: post.createdAt, contentType: 'image' },
      { hash, size: picture.length });
    await i.start();
    await i.call('unlock_identity', { passphrase: `pass ${info.displayName}` });
  }
  await Promise.all([a, b, c].map((i) => i.call('start_network')));
  const addressA = await loopbackAddress(a);
  for (const i of [b, c]) {
    await i.call('connect_to_peer', { multiaddr: addressA });
    await until('connected to A', async () => (await i.call('get_connected_peers')).some((p) => p.peerId === infoA.peerId));
  }

  // B: one request, the file under its hash with A's bytes, then nothing left to ask.
  assert.equal(await b.call('preload_missing_media'), 1);
  const fetched = await b.waitForEvent((e) => e.type === 'media_fetched', 'media_fetched');
  assert.deepEqual(fetched, { type: 'media_fetched', peer_id: infoA.peerId, media_hash: hash });
  assert.equal(await b.call('get_media_url', { hash }), await a.call('get_media_url', { hash }));
  assert.deepEqual(readFileSync(storedMediaFile(b, hash)), picture);
  assert.equal(await b.call('preload_missing_media'), 0);

  // C: asked, refused, nothing stored and no event.
  assert.equal(await c.call('preload_missing_media'), 1);
  await until('C refused', async () => logOf(c).includes(`Media fetch error from ${infoA.peerId}: Not a contact`));
  assert.equal(await c.call('has_media', { hash }), false);
  assert.ok(!existsSync(storedMediaFile(c, hash)));
  assert.equal(c.networkEvents.filter((e) => e.type === 'media_fetched').length, 0);

  // J: a raw js-libp2p contact of A.
  const { multiaddr } = await load('@multiformats/multiaddr');
  const { decode } = await load('cborg');
  const { node: js, privateKey, id: J } = await rawPeer();
  const x25519 = generateKeyPairSync('x25519').publicKey.export({ format: 'der', type: 'spki' }).subarray(-32);
  await a.call('add_contact', { peerId: J, publicKey: [...privateKey.publicKey.raw], x25519Public: [...x25519], displayName: 'J' });
  const ask = async (r, sig) => {
    const request = { timestamp: Math.floor(Date.now() / 1000), ...r };
    const signature = await privateKey.sign(fetchSignable(request));
    return mediaExchange(js, multiaddr(addressA), fetchRequest(request, signature, sig));
  };

  const served = decode(await ask({ hash, requester: J }));
  assert.deepEqual({ ...served, data: Buffer.from(served.data) },
    { type: 'media_data', media_hash: hash, mime_type: 'image/png', data: picture });
  const refusals = [
    ['a stored file no post names', { hash: loose, requester: J }, 'Media not found'],
    ['an attached hash in capitals', { hash: hash.toUpperCase(), requester: J }, 'Media not found'],
    ['a request naming B', { hash, requester: infoB.peerId }, 'peer_id mismatch'],
    ['a request naming a blocked contact', { hash, requester: infoC.peerId }, 'peer_id mismatch'],
  ];
  for (const [what, request, error] of refusals) {
    assert.deepEqual(decode(await ask(request)), { type: 'error', error }, what);
  }
  assert.equal((await ask({ hash, requester: J }, byteString)).length, 0, 'a signature as a byte string');
});

test('a chat attachment, also one an edit adds, reaches its recipient and no other contact of the sender', async () => {
  const env = { OSTREL_PUBLIC_RELAYS: '' };
  const a = new Instance({ name: 'chat-media-a', env });
  const b = new Instance({ name: 'chat-media-b', env });
  const c = new Instance({ name: 'chat-media-c', env });
  instances.push(a, b, c);
  await Promise.all([a.start(), b.start(), c.start()]);
  const identity = (i, name) => i.call('create_identity', { request: { displayName: name, passphrase: `pass ${name}` } });
  const [infoA, infoB, infoC] = await Promise.all([identity(a, 'A'), identity(b, 'B'), identity(c, 'C')]);
  await befriend(a, infoB);
  await befriend(b, infoA);
  await befriend(a, infoC);
  await befriend(c, infoA);

  // C holds a post of A naming the hash A will send B, so its preloader asks A for it.
  const picture = png(5000);
  const hash = createHash('sha256').update(picture).digest('hex');
  await c.end();
  holdPost(c, { postId: 'not-a-post-of-a', author: infoA.peerId, text: 'x', createdAt: 1, contentType: 'image' },
    { hash, size: picture.length });
  await c.start();
  await c.call('unlock_identity', { passphrase: 'pass C' });

  await Promise.all([a, b, c].map((i) => i.call('start_network')));
  const addressA = await loopbackAddress(a);
  for (const i of [b, c]) {
    await i.call('connect_to_peer', { multiaddr: addressA });
    await until('connected to A', async () => (await i.call('get_connected_peers')).some((p) => p.peerId === infoA.peerId));
  }

  // A attaches the picture as the page does; B fetches it on receipt and is told.
  assert.equal(await a.call('store_media_bytes', { data: [...picture], mimeType: 'image/png' }), hash);
  const content = `look\n[media:${hash}:image/png]`;
  const sent = await a.call('send_message', { peerId: infoB.peerId, content, contentType: 'image' });
  const fetched = await b.waitForEvent((e) => e.type === 'media_fetched', 'media_fetched');
  assert.deepEqual(fetched, { type: 'media_fetched', peer_id: infoA.peerId, media_hash: hash });
  assert.equal(await b.call('get_media_url', { hash }), await a.call('get_media_url', { hash }));
  assert.equal((await b.call('get_messages', { peerId: infoA.peerId }))[0].content, content);

  // An edit that names another picture: B fetches that one as well.
  const second = png(6000);
  const secondHash = createHash('sha256').update(second).digest('hex');
  assert.equal(await a.call('store_media_bytes', { data: [...second], mimeType: 'image/png' }), secondHash);
  const edited = `${content}\n[media:${secondHash}:image/png]`;
  await a.call('edit_message', { messageId: sent.messageId, newContent: edited, peerId: infoB.peerId });
  const fetchedToo = await b.waitForEvent((e) => e.type === 'media_fetched' && e.media_hash === secondHash, 'edit media_fetched');
  assert.equal(fetchedToo.peer_id, infoA.peerId);
  assert.equal(await b.call('get_media_url', { hash: secondHash }), await a.call('get_media_url', { hash: secondHash }));

  // C, another contact of A, is refused the same hash.
  assert.equal(await c.call('preload_missing_media'), 1);
  await until('C refused', async () => logOf(c).includes(`Media fetch error from ${infoA.peerId}: Media not found`));
  assert.equal(await c.call('has_media', { hash }), false);
  assert.equal(c.networkEvents.filter((e) => e.type === 'media_fetched').length, 0);
});

// An answer carrying `data` (all bytes under 24 are written as one byte each).
const mediaData = (hash, mime, data) => map([
  ['type', text('media_data')], ['media_hash', text(hash)], ['mime_type', text(mime)], ['data', intArray(data)],
]);

test('answers that do not carry the asked-for file store nothing; an SVG is kept as .bin', async () => {
  const b = new Instance({ name: 'media-fetcher', env: { OSTREL_PUBLIC_RELAYS: '' } });
  instances.push(b);
  await b.start();
  await b.call('create_identity', { request: { displayName: 'B', passphrase: 'pass B' } });
  await b.call('start_network');
  const { decode } = await load('cborg');
  const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');

  // Each raw author has one post with one image and answers its fetch its own way.
  const intact = png(700);
  const other = png(800);
  const authors = [
    { what: 'altered bytes', file: png(500), answer: (h, f) => mediaData(h, 'image/png', Buffer.from(f).fill(7, 100, 110)),
      logged: (id, h) => `Media hash mismatch from ${id}: expected ${h} got ` },
    { what: 'another intact file', file: png(600), answer: () => mediaData(sha(other), 'image/png', other),
      logged: (id, h) => `Media hash mismatch from ${id}: expected ${h} got ${sha(other)}` },
    { what: 'a file past the largest', file: png(650),
      answer: (h) => map([['type', text('media_data')], ['media_hash', text(h)], ['mime_type', text('image/png')],
        ['data', Buffer.concat([head(4, 10_485_761), Buffer.alloc(10_485_761)])]]),
      logged: (id) => `Media fetch outbound failure to peer ${id}: 10485761 bytes of media, past the largest file` },
    { what: 'an answer past the limit', file: png(660),
      answer: (h) => map([['type', text('media_data')], ['media_hash', text(h)], ['mime_type', text('image/png')],
        ['data', byteString(Buffer.alloc(10_551_296))]]),
      logged: (id) => `Media fetch outbound failure to peer ${id}: message too large` },
    { what: 'a truncated byte string', file: png(670),
      answer: (h, f) => map([['type', text('media_data')], ['media_hash', text(h)], ['mime_type', text('image/png')],
        ['data', byteString(f).subarray(0, 400)]]),
      logged: (id) => `Media fetch outbound failure to peer ${id}: data: unexpected end of input` },
    { what: 'an SVG', file: intact, answer: (h, f) => mediaData(h, 'image/svg+xml', f), stored: 'bin' },
    { what: 'a byte string', file: png(900), stored: 'png',
      answer: (h, f) => map([['type', text('media_data')], ['media_hash', text(h)], ['mime_type', text('image/png')],
        ['data', byteString(f)]]) },
  ];
  await b.end();
  let clock = 0;
  for (const author of authors) {
    Object.assign(author, await rawPeer());
    author.hash = sha(author.file);
    holdPost(b, { postId: `post-${++clock}`, author: author.id, text: author.what, createdAt: 1700000000, contentType: 'image' },
      { hash: author.hash, size: author.file.length });
    await author.node.handle(MEDIA, async (stream) => {
      const request = decode(await readAll(stream, 1024 * 1024), { useMaps: false });
      assert.equal(request.media_hash, author.hash);
      try {
        await writeAll(stream, author.answer(author.hash, author.file));
        await stream.close();
      } catch {
        // B stopped reading an answer over its limit.
      }
    });
  }
  await b.start();
  await b.call('unlock_identity', { passphrase: 'pass B' });
  await b.call('start_network');
  for (const author of authors) {
    await b.call('connect_to_peer', { multiaddr: author.node.getMultiaddrs()[0].toString() });
    await until(`connected to ${author.what}`, async () => (await b.call('get_connected_peers')).some((p) => p.peerId === author.id));
  }

  assert.equal(await b.call('preload_missing_media'), authors.length);
  for (const { what, id, hash, file: bytes, logged, stored } of authors) {
    const file = storedMediaFile(b, hash, stored ?? 'png');
    if (stored) {
      await b.waitForEvent((e) => e.type === 'media_fetched' && e.media_hash === hash, what);
      assert.deepEqual(readFileSync(file), bytes, what);
      continue;
    }
    await until(what, async () => logOf(b).includes(logged(id, hash)));
    assert.equal(await b.call('has_media', { hash }), false, what);
    assert.equal(b.networkEvents.filter((e) => e.type === 'media_fetched' && e.peer_id === id).length, 0, what);
    // The page hears that this file cannot be had from its author.
    await b.waitForEvent((e) => e.type === 'media_fetch_failed' && e.media_hash === hash && e.peer_id === id, what);
  }
  assert.equal(await b.call('has_media', { hash: sha(other) }), false, 'the other file under its own hash');
});

test('an author who never answers has at most 8 fetches open', async () => {
  const b = new Instance({ name: 'media-open', env: { OSTREL_PUBLIC_RELAYS: '' } });
  instances.push(b);
  await b.start();
  await b.call('create_identity', { request: { displayName: 'B', passphrase: 'pass B' } });
  const slow = await rawPeer();
  const { decode } = await load('cborg');
  const hashes = Array.from({ length: 20 }, (_, i) => createHash('sha256').update(`image ${i}`).digest('hex'));
  await b.end();
  hashes.forEach((hash, i) => holdPost(b, { postId: `slow-${i}`, author: slow.id, text: null, createdAt: 1700000000 + i,
    contentType: 'image' }, { hash, size: 10 }));
  const asked = [];
  // Requests are read and never answered.
  await slow.node.handle(MEDIA, async (stream) => {
    asked.push(decode(await readAll(stream, 1024 * 1024), { useMaps: false }).media_hash);
  });
  await b.start();
  await b.call('unlock_identity', { passphrase: 'pass B' });
  await b.call('start_network');
  await b.call('connect_to_peer', { multiaddr: slow.node.getMultiaddrs()[0].toString() });
  await until('connected to the slow author', async () => (await b.call('get_connected_peers')).some((p) => p.peerId === slow.id));

  assert.equal(await b.call('preload_missing_media'), 8);
  await until('8 requests read', async () => asked.length === 8);
  // A rerun finds the same 8 still open and sends nothing new.
  assert.equal(await b.call('preload_missing_media'), 8);
  assert.equal(new Set(asked).size, 8);
  assert.ok(asked.every((h) => hashes.includes(h)));
});

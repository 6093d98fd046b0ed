// Contacts end to end: two headless instances of the program and a
// js-libp2p circuit relay v2 server on loopback as their public relay. A
// issues its contact string once it holds a relay reservation; B adds it
// twice and holds A with one "wall_read" and one "chat" grant; B asks A for
// its identity and hears contact_added with A's new profile; B revokes A's
// chat, and A's reconnection refreshes A's profile without granting it again;
// A adds B's string. A raw js-libp2p peer on the identity protocol gets no answer for
// a request naming another requester or carrying a bad signature, and a
// signed answer for its own well-signed request; none changes A's contacts.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { join, dirname } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { Instance, stopAll, until, load } from './lib/instance.mjs';
import { startRelay, tcpAddressOf } from './lib/relay.mjs';

const IDENTITY = '/ostrel/identity/1.0.0';
const modules = join(dirname(fileURLToPath(import.meta.url)), '..', 'interop', 'node_modules');

const instances = [];
const nodes = [];
after(async () => {
  try {
    await stopAll(instances);
  } finally {
    for (const n of nodes) await n.stop();
  }
});

async function rawPeer() {
  const { createLibp2p } = await load('libp2p');
  const { tcp } = await load('@libp2p/tcp');
  const { noise } = await load('@chainsafe/libp2p-noise');
  const { yamux } = await load('@chainsafe/libp2p-yamux');
  const { generateKeyPair } = await import(pathToFileURL(join(modules, '@libp2p/crypto/dist/src/keys/index.js')).href);
  const privateKey = await generateKeyPair('Ed25519');
  const node = await createLibp2p({
    privateKey,
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
  });
  nodes.push(node);
  return { node, privateKey };
}

// Sends one request on the identity protocol; answers the response bytes
// (empty when the stream ends or resets without an answer).
async function identityExchange(node, address, bytes) {
  const { multiaddr } = await load('@multiformats/multiaddr');
  const stream = await node.dialProtocol(multiaddr(address), IDENTITY);
  const parts = [];
  const reading = (async () => {
    try {
      for await (const chunk of stream) parts.push(Buffer.from(chunk.subarray ? chunk.subarray() : chunk));
    } catch {
      // A reset stream is no answer.
    }
  })();
  stream.send(bytes);
  await stream.close().catch(() => {});
  await reading;
  return Buffer.concat(parts);
}

test('contact strings, grants and the identity exchange between two programs', async () => {
  const cborg = await load('cborg');
  const relay = await startRelay();
  nodes.push(relay);
  const env = { OSTREL_PUBLIC_RELAYS: tcpAddressOf(relay) };
  const a = new Instance({ name: 'contacts-a', env });
  const b = new Instance({ name: 'contacts-b', env });
  instances.push(a, b);
  await Promise.all([a.start(), b.start()]);
  const idA = (await a.call('create_identity', { request: { displayName: 'Ann', passphrase: 'pa' } })).peerId;
  const idB = (await b.call('create_identity', { request: { displayName: 'Ben', passphrase: 'pb' } })).peerId;
  const infoA = await a.call('get_identity_info');
  for (const i of [a, b]) {
    await i.call('start_network');
    await i.waitForEvent((e) => e.type === 'relay_connected', 'relay_connected');
  }

  // A's string carries its circuit address and keys.
  const stringA = await a.call('get_shareable_contact_string');
  assert.match(stringA, /^ostrel:\/\/[A-Za-z0-9_-]+$/);
  const bundle = JSON.parse(Buffer.from(stringA.slice(9), 'base64url').toString('utf8'));
  assert.deepEqual(Object.keys(bundle), ['multiaddr', 'displayName', 'publicKey', 'x25519Public', 'bio', 'avatarHash']);
  assert.ok(bundle.multiaddr.endsWith(`/p2p-circuit/p2p/${idA}`), bundle.multiaddr);
  assert.equal(bundle.publicKey, infoA.publicKey);
  assert.equal(bundle.x25519Public, infoA.x25519Public);
  assert.deepEqual(await a.call('get_shareable_addresses'), (await a.call('get_network_stats')).relayAddresses);

  // B adds it twice: one contact, one grant of each capability.
  assert.equal(await b.call('add_contact_from_string', { contactString: stringA }), idA);
  assert.equal(await b.call('add_contact_from_string', { contactString: stringA }), idA);
  const contacts = await b.call('get_contacts');
  assert.equal(contacts.length, 1);
  assert.equal(contacts[0].peerId, idA);
  assert.equal(contacts[0].displayName, 'Ann');
  const granted = await b.call('get_granted_permissions');
  assert.deepEqual(granted.map((g) => g.capability).sort(), ['chat', 'wall_read']);
  assert.ok(granted.every((g) => g.subject_peer_id === idA && g.is_valid));

  // A's new profile reaches B through the identity exchange.
  await a.call('update_display_name', { displayName: 'Ann Two' });
  await a.call('update_bio', { bio: 'from the exchange' });
  const from = b.events.length;
  assert.equal(await b.call('request_peer_identity', { peerId: idA }), null);
  // B also asks on its own when A connects: the answer to that earlier request may come after the mark with
  // the old name, or carry the new name before the new bio. So the event with the new name is awaited, and
  // the stored contact rather than read once.
  await b.waitForEvent((e) => e.type === 'contact_added' && e.peer_id === idA && e.display_name === 'Ann Two',
    'contact_added with the new name', { from });
  const refreshed = await until('the new bio stored on B', async () => {
    const c = await b.call('get_contact', { peerId: idA });
    return c.bio === 'from the exchange' && c;
  });
  assert.equal(refreshed.displayName, 'Ann Two');
  assert.equal((await b.call('get_granted_permissions')).length, 2);

  // B revokes A's chat. A's next connection refreshes its profile on B and grants nothing.
  const chat = (await b.call('get_granted_permissions')).find((g) => g.capability === 'chat');
  assert.equal(await b.call('revoke_permission', { grantId: chat.grant_id }), true);
  await a.call('update_bio', { bio: 'after the revocation' });
  const gone = b.events.length;
  await a.call('stop_network');
  await b.waitForEvent((e) => e.type === 'peer_disconnected' && e.peer_id === idA, 'A gone from B', { from: gone });
  const back = b.events.length;
  await a.call('start_network');
  const directA = await until('a loopback address of A after its restart', async () => {
    const all = await a.call('get_listening_addresses');
    return all.find((s) => s.startsWith('/ip4/127.0.0.1/tcp/') && !s.includes('p2p-circuit'));
  });
  await b.call('connect_to_peer', { multiaddr: directA });
  await b.waitForEvent((e) => e.type === 'contact_added' && e.peer_id === idA && e.updated, 'A refreshed on B',
    { from: back });
  await until('the bio written after the revocation on B', async () =>
    (await b.call('get_contact', { peerId: idA })).bio === 'after the revocation');
  assert.deepEqual((await b.call('get_granted_permissions')).map((g) => g.capability), ['wall_read']);
  assert.equal(await b.call('peer_has_capability', { peerId: idA, capability: 'chat' }), false);

  // A adds B's string.
  const stringB = await b.call('get_shareable_contact_string');
  assert.equal(await a.call('add_contact_from_string', { contactString: stringB }), idB);
  assert.deepEqual((await a.call('get_contacts')).map((c) => c.peerId), [idB]);

  // A raw peer asks A directly.
  const direct = await until('a loopback address of A', async () => {
    const all = await a.call('get_listening_addresses');
    return all.find((s) => s.startsWith('/ip4/127.0.0.1/tcp/') && !s.includes('p2p-circuit'));
  });
  const { node, privateKey } = await rawPeer();
  const own = node.peerId.toString();
  const sign = async (text) => Array.from(await privateKey.sign(new TextEncoder().encode(text)));
  const ts = Math.floor(Date.now() / 1000);
  const request = async (requester, signedText) =>
    cborg.encode({ requester_peer_id: requester, timestamp: ts, signature: await sign(signedText) });

  const notOwn = await identityExchange(node, direct, await request(idB, `${idB}:${ts}`));
  assert.equal(notOwn.length, 0, 'a request naming another requester is answered');
  const badSignature = await identityExchange(node, direct, await request(own, `${own}:${ts + 1}`));
  assert.equal(badSignature.length, 0, 'a request with a bad signature is answered');
  const answer = await identityExchange(node, direct, await request(own, `${own}:${ts}`));
  const response = cborg.decode(answer);
  assert.equal(response.peer_id, idA);
  assert.equal(response.display_name, 'Ann Two');
  assert.equal(response.public_key.length, 32);
  assert.deepEqual((await a.call('get_contacts')).map((c) => c.peerId), [idB]);
  assert.equal((await a.call('get_granted_permissions')).length, 2);
});

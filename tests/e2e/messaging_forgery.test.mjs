// A raw js-libp2p peer speaks the messaging protocol to the real program: a
// request captured from another peer is refused when replayed, a message
// with a forged sender is refused and uses up nothing (the genuine message
// with the same counter still arrives), an undecodable payload is answered
// with the decoder's error and a store failure with "Internal error".
// Nothing refused is stored or announced. A peer with a 60,000-character
// agent text and a message id of a megabyte shows both cut in the log, the
// events and the peer list, and no line of the log passes 1 KiB.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { DatabaseSync } from 'node:sqlite';
import { load, stopAll, until } from './lib/instance.mjs';
import { tcpNodeOptions } from '../interop/lib/js_side.mjs';
import { loopbackAddress, twoFriends } from './lib/chat.mjs';
import { directMessageRequest, requestFromSignable, sendRequest } from './lib/messaging_wire.mjs';

const instances = [];
let js;
let loud;
after(async () => {
  try {
    await stopAll(instances);
  } finally {
    if (js) await js.stop();
    if (loud) await loud.stop();
  }
});

const query = (i, sql) => {
  const db = new DatabaseSync(join(i.dataDir, 'ostrel.db'), { readOnly: true });
  try {
    return db.prepare(sql).all();
  } finally {
    db.close();
  }
};

test('replayed, forged and undecodable messaging requests are refused', async () => {
  const { a, b, infoA, infoB } = await twoFriends('forge', instances);

  // A writes a message while its network is off: stored, pending.
  const offline = await a.command('send_message', { peerId: infoB.peerId, content: 'captured' });
  assert.equal(offline.value.code, 'NETWORK_NOT_INITIALIZED');
  const [sentEvent] = query(a, "SELECT payload_cbor, signature FROM message_events WHERE event_type = 'sent'");
  const captured = requestFromSignable(sentEvent.payload_cbor, sentEvent.signature);
  const [{ conversation_id: conversationId, message_id: capturedId }] =
    query(a, 'SELECT conversation_id, message_id FROM messages');

  await b.call('start_network');
  const { createLibp2p } = await load('libp2p');
  const { identify } = await load('@libp2p/identify');
  js = await createLibp2p(tcpNodeOptions({ services: { identify: identify() } }));
  const { multiaddr } = await load('@multiformats/multiaddr');
  const bAddress = multiaddr(await loopbackAddress(b));

  const replayed = await sendRequest(js, bAddress, captured);
  assert.equal(replayed.success, false);
  assert.equal(replayed.message_id, capturedId);
  assert.equal(replayed.error, 'Validation error: Sender is not the connected peer');

  const forged = await sendRequest(js, bAddress, directMessageRequest({
    messageId: '00000000-0000-4000-8000-000000000000',
    conversationId,
    sender: infoA.peerId,
    recipient: infoB.peerId,
    ciphertext: new Uint8Array(20),
    nonce: 2,  // the counter A's next message will take
    timestamp: 1700000000,
    signature: new Uint8Array(64),
  }));
  assert.equal(forged.success, false);
  assert.equal(forged.error, 'Validation error: Sender is not the connected peer');

  const garbage = await sendRequest(js, bAddress, Buffer.from([0xa2, 0x6c, ...Buffer.from('message_type'), 0x60,
    0x67, ...Buffer.from('payload'), 0x81, 0x01]));
  assert.equal(garbage.success, false);
  assert.equal(garbage.message_id, null);
  assert.match(garbage.error, /^Failed to decode: /);

  assert.equal(query(b, 'SELECT COUNT(*) AS n FROM messages')[0].n, 0);
  assert.equal(query(b, 'SELECT COUNT(*) AS n FROM received_nonces')[0].n, 0);
  assert.ok(!b.networkEvents.some((e) => e.type === 'message_received'));

  // A comes online: the captured message (counter 1) and a new one (counter 2) arrive.
  await a.call('start_network');
  await a.call('connect_to_peer', { multiaddr: bAddress.toString() });
  await a.call('send_message', { peerId: infoB.peerId, content: 'after the forgery' });
  const texts = await until('both messages on B', async () => {
    const page = (await b.call('get_messages', { peerId: infoA.peerId })).map((m) => m.content);
    return page.length === 2 && page;
  });
  assert.deepEqual(texts, ['captured', 'after the forgery']);

  // Replayed now that it is held, it is still refused from another peer.
  assert.equal((await sendRequest(js, bAddress, captured)).success, false);
  assert.equal((await b.call('get_messages', { peerId: infoA.peerId })).length, 2);

  // A failure of B's store is answered "Internal error", never with its text.
  const store = new DatabaseSync(join(b.dataDir, 'ostrel.db'));
  try {
    store.exec('ALTER TABLE local_identity RENAME TO local_identity_away');
    const failed = await sendRequest(js, bAddress, captured);
    assert.equal(failed.success, false);
    assert.equal(failed.error, 'Internal error');
  } finally {
    store.exec('ALTER TABLE local_identity_away RENAME TO local_identity');
    store.close();
  }
  // A peer's long texts reach B's log, events and peer list cut to 256 bytes: an agent text of 60,000
  // characters, and a message id of 1,000,000 bytes, which the decoder refuses without quoting it.
  const mark = b.events.length;
  loud = await createLibp2p(tcpNodeOptions({ nodeInfo: { userAgent: 'L'.repeat(60000) },
    services: { identify: identify() } }));
  const loudId = loud.peerId.toString();
  // Lines about strangers share one small budget, which js has spent: the
  // loud peer is given to B as a relay, whose lines B always writes.
  await b.call('add_relay_server', { multiaddr: loud.getMultiaddrs()[0].toString() });
  const longId = await sendRequest(loud, bAddress, directMessageRequest({
    messageId: '\u0007'.repeat(1000000),
    conversationId,
    sender: loudId,
    recipient: infoB.peerId,
    ciphertext: new Uint8Array(20),
    nonce: 1,
    timestamp: 1700000000,
    signature: new Uint8Array(64),
  }));
  assert.equal(longId.success, false);
  assert.equal(longId.message_id, null);
  assert.equal(longId.error,
    'Failed to decode: invalid length 1000000, expected at most 128 bytes for field `message_id`');
  const cut = 'L'.repeat(253) + '…';
  const listed = await until('the loud peer identified on B', async () =>
    (await b.call('get_connected_peers')).find((p) => p.peerId === loudId && p.agentVersion));
  assert.equal(listed.agentVersion, cut);
  const logDir = join(b.env.XDG_DATA_HOME, 'io.ostrel.desktop', 'logs');
  const lines = await until('the loud peer in B\'s log', () => {
    const all = readdirSync(logDir).filter((f) => f.startsWith('ostrel.log'))
      .flatMap((f) => readFileSync(join(logDir, f), 'utf8').split('\n'));
    const identified = all.find((l) => l.includes(`Identified peer: ${loudId}`));
    const refused = all.find((l) => l.includes('expected at most 128 bytes for field `message_id`'));
    return identified && refused && { all, identified };
  });
  assert.ok(lines.identified.includes(`${cut}"`), lines.identified.slice(0, 300));
  for (const line of lines.all) assert.ok(Buffer.byteLength(line) <= 1024, `a line of ${Buffer.byteLength(line)} bytes`);
  for (const e of b.networkEvents.slice(mark)) {
    for (const v of Object.values(e)) {
      if (typeof v === 'string') assert.ok(Buffer.byteLength(v) <= 256, `${e.type} carries ${v.length} characters`);
    }
  }
  for (const i of [a, b]) await i.call('stop_network');
});

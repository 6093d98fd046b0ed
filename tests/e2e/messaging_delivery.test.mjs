// Messages and edits reach a friend who was away, in the order written and
// each once, also when the sender crashed in between; a friend who deleted
// the conversation before acknowledging still lets the sender's message
// leave "pending"; an edit too large for one request changes nothing.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { stopAll, until } from './lib/instance.mjs';
import { loopbackAddress, twoFriends } from './lib/chat.mjs';
import { storedNonces } from './lib/message_store.mjs';

const instances = [];
after(() => stopAll(instances));

async function friends(name) {
  const { a, b, infoA, infoB } = await twoFriends(name, instances);
  for (const i of [a, b]) await i.call('start_network');
  await connect(a, b, infoB);
  return { a, b, infoA, infoB };
}

async function connect(a, b, infoB) {
  const from = a.events.length;
  await a.call('connect_to_peer', { multiaddr: await loopbackAddress(b) });
  await a.waitForEvent((e) => e.type === 'peer_connected' && e.peer_id === infoB.peerId, 'B connected', { from });
}

const texts = async (i, peer) => (await i.call('get_messages', { peerId: peer.peerId })).map((m) => m.content);
const statuses = async (i, peer) => (await i.call('get_messages', { peerId: peer.peerId })).map((m) => m.status);

async function noSharedNonce(i) {
  for (const [nonce, seen] of await storedNonces(join(i.dataDir, 'ostrel.db'))) {
    assert.equal(seen.size, 1, `${i.name}: nonce ${nonce} encrypted ${seen.size} texts`);
  }
}

test('edits made while the friend is away arrive after their messages, once, through a crash', async () => {
  const { a, b, infoA, infoB } = await friends('away');
  const held = await a.call('send_message', { peerId: infoB.peerId, content: 'already there' });
  await until('B holds the first message', async () => (await texts(b, infoA)).length === 1);
  await until('A sees it delivered', async () => (await statuses(a, infoB))[0] === 'delivered');

  // B goes away. A writes two messages, edits the first twice and the one B holds once.
  await b.call('stop_network');
  await a.waitForEvent((e) => e.type === 'peer_disconnected' && e.peer_id === infoB.peerId, 'B gone');
  const first = await a.call('send_message', { peerId: infoB.peerId, content: 'first words' });
  await a.call('send_message', { peerId: infoB.peerId, content: 'second words' });
  for (const words of ['better words', 'best words']) {
    assert.equal(await a.call('edit_message', { messageId: first.messageId, newContent: words, peerId: infoB.peerId }), null);
  }
  assert.equal(await a.call('edit_message', { messageId: held.messageId, newContent: 'changed while away', peerId: infoB.peerId }), null);
  assert.deepEqual(await texts(a, infoB), ['changed while away', 'best words', 'second words']);
  assert.deepEqual(await statuses(a, infoB), ['delivered', 'pending', 'pending']);

  // A crashes; what it answered is kept.
  await a.crash();
  await a.start();
  await a.call('unlock_identity', { passphrase: 'pass A' });
  assert.deepEqual(await texts(a, infoB), ['changed while away', 'best words', 'second words']);
  await a.call('start_network');

  // B comes back: it holds both messages, the first with its last edit, each once.
  await b.call('start_network');
  await connect(a, b, infoB);
  await until('the edits on B', async () => {
    const now = await texts(b, infoA);
    return now.join('|') === 'changed while away|best words|second words' && now;
  });
  await until('A\'s rows delivered', async () => (await statuses(a, infoB)).every((s) => s === 'delivered'));
  const onB = await b.call('get_messages', { peerId: infoA.peerId });
  assert.equal(onB.length, 3);
  assert.ok(onB[0].editedAt && onB[1].editedAt);
  assert.equal(onB[2].editedAt, null);

  for (const i of [a, b]) await i.call('stop_network');
  await noSharedNonce(a);
  await noSharedNonce(b);
});

test('a deleted conversation still acknowledges a resend, and an oversize edit changes nothing', async () => {
  const { a, b, infoA, infoB } = await friends('deleted');

  // A refuses B's acknowledgements for a while (B is blocked), so B holds a
  // message that stays pending on A; B deletes the conversation.
  await a.call('block_contact', { peerId: infoB.peerId });
  const sent = await a.call('send_message', { peerId: infoB.peerId, content: 'will be deleted' });
  await until('B holds it', async () => (await texts(b, infoA)).length === 1);
  assert.equal(await b.call('delete_conversation', { peerId: infoA.peerId }), 1);
  assert.deepEqual(await statuses(a, infoB), ['pending']);
  await a.call('unblock_contact', { peerId: infoB.peerId });

  // The next connection resends it: B acknowledges and stores nothing.
  await b.call('stop_network');
  await a.waitForEvent((e) => e.type === 'peer_disconnected' && e.peer_id === infoB.peerId, 'B gone');
  await b.call('start_network');
  await connect(a, b, infoB);
  await a.waitForEvent((e) => e.type === 'message_ack_received' && e.message_id === sent.messageId, 'the ack');
  assert.deepEqual(await statuses(a, infoB), ['delivered']);
  assert.deepEqual(await texts(b, infoA), []);

  // An edit whose request would pass 1 MiB is refused and A's row keeps its text.
  const refused = await a.command('edit_message', {
    messageId: sent.messageId, newContent: 'x'.repeat(2 << 20), peerId: infoB.peerId,
  });
  assert.equal(refused.status, 400);
  assert.equal(refused.value.details, 'Validation error: Message too large');
  const row = (await a.call('get_messages', { peerId: infoB.peerId }))[0];
  assert.equal(row.content, 'will be deleted');
  assert.equal(row.editedAt, null);
});

// Two headless instances of the real program chat over loopback: each adds
// the other as a contact and grants it chat; messages, edits, unread counts,
// delivery after the recipient was offline, acknowledgements, a burst read
// in the sender's order on both sides, page by page, and a call
// offer that counts only once the callee granted "call". At the end no two
// stored ciphertexts of a conversation share a nonce on either side. A reply
// written within the second of a message from a friend whose clock runs far
// ahead lists after it on both sides.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { stopAll, until } from './lib/instance.mjs';
import { queryStore as query } from './lib/program_files.mjs';
import { loopbackAddress, twoFriends } from './lib/chat.mjs';
import { storedNonces } from './lib/message_store.mjs';

const instances = [];
after(() => stopAll(instances));


test('two instances chat, edit, deliver after an absence and sign call offers', async () => {
  const { a, b, infoA, infoB } = await twoFriends('chat', instances);
  for (const i of [a, b]) await i.call('start_network');
  await a.call('connect_to_peer', { multiaddr: await loopbackAddress(b) });
  await a.waitForEvent((e) => e.type === 'peer_connected' && e.peer_id === infoB.peerId, 'B connected');

  // A sends; B is told and reads it.
  const sent = await a.call('send_message', { peerId: infoB.peerId, content: 'hello B' });
  assert.deepEqual(Object.keys(sent), ['messageId', 'conversationId', 'sentAt']);
  const told = await b.waitForEvent((e) => e.type === 'message_received' && e.peer_id === infoA.peerId, 'message');
  assert.deepEqual(told.payload, []);  // no content in events
  let page = await b.call('get_messages', { peerId: infoA.peerId });
  assert.equal(page.length, 1);
  assert.equal(page[0].content, 'hello B');
  assert.equal(page[0].status, 'delivered');
  await a.waitForEvent((e) => e.type === 'message_ack_received' && e.message_id === sent.messageId, 'ack on A');
  assert.equal((await a.call('get_messages', { peerId: infoB.peerId }))[0].status, 'delivered');

  // A edits; B sees the new text; B cannot edit A's message.
  const from = b.events.length;
  assert.equal(await a.call('edit_message', { messageId: sent.messageId, newContent: 'hello again', peerId: infoB.peerId }), null);
  await b.waitForEvent((e) => e.type === 'message_received', 'the edit', { from });
  page = await b.call('get_messages', { peerId: infoA.peerId });
  assert.equal(page[0].content, 'hello again');
  assert.ok(page[0].editedAt);
  const refused = await b.command('edit_message', { messageId: sent.messageId, newContent: 'x', peerId: infoA.peerId });
  assert.equal(refused.status, 400);
  assert.equal(refused.value.details, "Permission denied: Can only edit your own messages");

  // Unread count and mark-read agree.
  assert.equal(await b.call('get_unread_count', { peerId: infoA.peerId }), 1);
  assert.equal(await b.call('get_total_unread_count'), 1);
  assert.equal(await b.call('mark_conversation_read', { peerId: infoA.peerId }), 1);
  assert.equal(await b.call('get_unread_count', { peerId: infoA.peerId }), 0);
  assert.equal((await b.call('get_conversations'))[0].unreadCount, 0);

  // B goes offline; A's three messages wait as pending and arrive once B is back.
  await b.call('stop_network');
  await a.waitForEvent((e) => e.type === 'peer_disconnected' && e.peer_id === infoB.peerId, 'B gone');
  const offline = [];
  for (const text of ['one', 'two', 'three']) {
    offline.push((await a.call('send_message', { peerId: infoB.peerId, content: text })).messageId);
  }
  const pendingOnA = (await a.call('get_messages', { peerId: infoB.peerId })).filter((m) => offline.includes(m.messageId));
  assert.deepEqual(pendingOnA.map((m) => m.status), ['pending', 'pending', 'pending']);
  await b.call('start_network');
  await b.call('connect_to_peer', { multiaddr: await loopbackAddress(a) });
  await until('the three messages on B', async () => {
    const texts = (await b.call('get_messages', { peerId: infoA.peerId })).map((m) => m.content);
    return texts.length === 4 && texts;
  });
  page = await b.call('get_messages', { peerId: infoA.peerId });
  assert.deepEqual(page.map((m) => m.content), ['hello again', 'one', 'two', 'three']);
  await until('A\'s rows acknowledged', async () => {
    const rows = (await a.call('get_messages', { peerId: infoB.peerId })).filter((m) => offline.includes(m.messageId));
    return rows.every((m) => m.status === 'delivered');
  });

  // A burst of 20 written within a second or two reads in A's order on both
  // sides, though its requests travel on parallel streams; read back in pages
  // of 8, so page boundaries fall inside a second.
  await until('the start of a second', async () => Date.now() % 1000 < 200);
  const burst = [];
  for (let i = 0; i < 20; i++) burst.push((await a.call('send_message', { peerId: infoB.peerId, content: `burst ${i}` })).messageId);
  await until('the burst on B', async () => (await b.call('get_messages', { peerId: infoA.peerId, limit: 100 })).length === 24);
  const paged = async (i, peerId) => {
    const out = [];
    let page = await i.call('get_messages', { peerId, limit: 8 });
    while (page.length > 0) {
      out.unshift(...page);
      page = await i.call('get_messages', { peerId, limit: 8, beforeTimestamp: page[0].sentAt, beforeId: page[0].messageId });
    }
    return out;
  };
  const onA = await paged(a, infoB.peerId);
  const onB = await paged(b, infoA.peerId);
  assert.deepEqual(onB.map((m) => m.messageId), onA.map((m) => m.messageId));
  assert.deepEqual(onA.slice(4).map((m) => m.messageId), burst);
  assert.deepEqual(onB.slice(4).map((m) => m.content), burst.map((_, i) => `burst ${i}`));
  assert.ok(new Set(onB.slice(4).map((m) => m.sentAt)).size < 20, 'some of the burst share a second');

  // A call offer counts on B only once B granted A "call".
  const offer = await a.command('start_call', { calleePeerId: infoB.peerId, sdp: 'v=0' });
  assert.equal(offer.value.code, "PERMISSION_DENIED");  // A has not granted B "call" either
  await a.call('grant_permission', { subjectPeerId: infoB.peerId, capability: 'call' });
  const signed = await a.call('start_call', { calleePeerId: infoB.peerId, sdp: 'v=0' });
  const early = await b.command('process_offer', signed);
  assert.equal(early.value.details, "Permission denied: Caller doesn't have call permission");
  await b.call('grant_permission', { subjectPeerId: infoA.peerId, capability: 'call' });
  assert.equal(await b.call('process_offer', signed), null);

  for (const i of [a, b]) await i.call('stop_network');
  for (const i of [a, b]) {
    for (const [nonce, texts] of await storedNonces(join(i.dataDir, 'ostrel.db'))) {
      assert.equal(texts.size, 1, `nonce ${nonce} encrypted ${texts.size} texts`);
    }
  }
});

test('a reply written within the second of the message it answers lists after it on both sides', async () => {
  const { a, b, infoA, infoB } = await twoFriends('reply', instances);
  // A's clock runs far ahead of B's.
  for (let i = 0; i < 50; i++) await a.call('create_post', { contentType: 'text', contentText: `post ${i}` });
  for (const i of [a, b]) await i.call('start_network');
  await a.call('connect_to_peer', { multiaddr: await loopbackAddress(b) });
  await a.waitForEvent((e) => e.type === 'peer_connected' && e.peer_id === infoB.peerId, 'B connected');

  await until('the start of a second', async () => Date.now() % 1000 < 100);
  const question = await a.call('send_message', { peerId: infoB.peerId, content: 'are you there?' });
  await b.waitForEvent((e) => e.type === 'message_received' && e.peer_id === infoA.peerId, 'the question');
  const reply = await b.call('send_message', { peerId: infoA.peerId, content: 'yes', replyTo: question.messageId });
  await until('the reply on A', async () => (await a.call('get_messages', { peerId: infoB.peerId })).length === 2);
  const order = [question.messageId, reply.messageId];
  assert.deepEqual((await a.call('get_messages', { peerId: infoB.peerId })).map((m) => m.messageId), order);
  assert.deepEqual((await b.call('get_messages', { peerId: infoA.peerId })).map((m) => m.messageId), order);
  // Whatever the seconds, the reply's clock is past the question's on both sides.
  for (const i of [a, b]) {
    const clock = (id) => query(i, 'SELECT lamport_clock AS c FROM messages WHERE message_id = ?', id)[0].c;
    assert.ok(clock(reply.messageId) > clock(question.messageId), `${i.name}: ${clock(reply.messageId)} <= ${clock(question.messageId)}`);
  }
  for (const i of [a, b]) await i.call('stop_network');
});

// Messages and edits reach a friend who was away, in the order written and
// each once, also when the sender crashed in between; a friend who deleted
// the conversation before acknowledging still lets the sender's message
// leave "pending"; an edit too large for one request changes nothing; a
// conversation through a relay that closes each circuit after its data limit
// goes on at once, each message arriving once.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { Instance, stopAll, until } from './lib/instance.mjs';
import { loopbackAddress, startFriends, twoFriends } from './lib/chat.mjs';
import { storedNonces } from './lib/message_store.mjs';
import { startRelay, tcpAddressOf } from './lib/relay.mjs';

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


// Two network namespaces, each joined to this one by a veth pair, that
// reach this namespace's addresses but not each other (nothing is forwarded
// between the links). Answers the sides, or why they cannot be made (needs
// root and ip(8)).
function isolatedSides() {
  if (process.getuid && process.getuid() !== 0) return { why: 'network namespaces need root' };
  // Subnets of this run's own (by its process id), so that two runs on one
  // machine do not take each other's packets.
  const net = 20 + (process.pid % 200);
  const sides = ['a', 'b'].map((s, i) => ({
    ns: `ostrel-e2e-circuit-${process.pid}-${s}`,
    link: `ocr${process.pid}${s}`,
    outer: `ocr${process.pid}${s}o`.slice(0, 15),
    here: `10.${net}.${i + 1}.1`,
    ip: `10.${net}.${i + 1}.2`,
  }));
  const ip = (...args) => {
    const r = spawnSync('ip', args, { encoding: 'utf8' });
    if (r.error) return r.error.code === 'ENOENT' ? 'ip(8) is not installed' : r.error.message;
    return r.status === 0 ? null : (r.stderr || `ip ${args.join(' ')} failed`).trim();
  };
  const made = [];
  const remove = () => {
    for (const s of made) {
      ip('link', 'del', s.outer);
      ip('netns', 'del', s.ns);
    }
  };
  process.on('exit', remove);
  for (const s of sides) {
    const steps = [
      ['netns', 'add', s.ns],
      ['link', 'add', s.link, 'netns', s.ns, 'type', 'veth', 'peer', 'name', s.outer],
      ['addr', 'add', `${s.here}/24`, 'dev', s.outer],
      ['link', 'set', s.outer, 'up'],
      ['netns', 'exec', s.ns, 'ip', 'link', 'set', 'lo', 'up'],
      ['netns', 'exec', s.ns, 'ip', 'addr', 'add', `${s.ip}/24`, 'dev', s.link],
      ['netns', 'exec', s.ns, 'ip', 'link', 'set', s.link, 'up'],
      ['netns', 'exec', s.ns, 'ip', 'route', 'add', 'default', 'via', s.here],
    ];
    for (const args of steps) {
      const failed = ip(...args);
      if (args[1] === 'add' && args[0] === 'netns') made.push(s);
      if (failed) {
        remove();
        return { why: `cannot set up the namespaces (ip ${args.join(' ')}): ${failed}` };
      }
    }
    try {
      writeFileSync(`/proc/sys/net/ipv4/conf/${s.outer}/forwarding`, '0');
    } catch (e) {
      remove();
      return { why: `cannot turn forwarding off: ${e.message}` };
    }
  }
  return { sides, remove };
}

test('a conversation through a relay that closes circuits at their data limit goes on at once', async (t) => {
  const { sides, remove, why } = isolatedSides();
  if (why) {
    t.skip(why);
    return;
  }
  t.after(remove);
  // The usual limit of a circuit: 128 KiB, then the relay closes it.
  const relay = await startRelay({ reservations: { defaultDataLimit: 131072n } }, { listen: ['/ip4/0.0.0.0/tcp/0'] });
  t.after(() => relay.stop());
  // Counts the circuits the relay joins.
  let circuits = 0;
  const server = relay.services.relay;
  const stopHop = server.stopHop.bind(server);
  server.stopHop = async (...args) => {
    const stream = await stopHop(...args);
    if (stream) circuits += 1;
    return stream;
  };
  const port = tcpAddressOf(relay).split('/')[4];
  const [a, b] = sides.map((s, i) => new Instance({
    name: `circuit-${'ab'[i]}`,
    prefix: ['ip', 'netns', 'exec', s.ns],
    env: { OSTREL_PUBLIC_RELAYS: `/ip4/${s.here}/tcp/${port}/p2p/${relay.peerId}` },
  }));
  instances.push(a, b);
  const { infoA, infoB } = await startFriends(a, b);
  const circuit = {};
  for (const [i, info] of [[a, infoA], [b, infoB]]) {
    await i.call('start_network');
    circuit[info.peerId] = (await i.waitForEvent((e) => e.type === 'relay_connected', 'a reservation')).relay_address;
  }
  await a.call('connect_to_peer', { multiaddr: circuit[infoB.peerId] });
  await a.waitForEvent((e) => e.type === 'peer_connected' && e.peer_id === infoB.peerId, 'B through the relay');
  // B dials A as well: while a second circuit is up, a message lost with the
  // first goes on the second.
  await b.call('connect_to_peer', { multiaddr: circuit[infoA.peerId] });
  await until('a second circuit', () => circuits >= 2);

  // Each side writes in turn and waits for the other to hold it; about
  // 6 KiB a message, so a circuit carries some twenty of them. Nothing but a
  // connection sends a message lost with its circuit: without a resend on
  // the next connection, the wait for it runs out.
  const sides2 = [[a, b, infoA, infoB], [b, a, infoB, infoA]];
  const waits = [];
  for (let n = 0; n < 60; n++) {
    const [from, to, fromInfo, toInfo] = sides2[n % 2];
    const mark = to.events.length;
    const start = performance.now();
    await from.call('send_message', { peerId: toInfo.peerId, content: `${n} `.padEnd(6000, '.') });
    await to.waitForEvent((e) => e.type === 'message_received' && e.peer_id === fromInfo.peerId, `message ${n}`,
      { from: mark, ms: 90000 });
    waits.push(performance.now() - start);
  }
  const closed = a.networkEvents.filter((e) => e.type === 'peer_disconnected' && e.peer_id === infoB.peerId).length;
  const peers = await a.call('get_connected_peers');
  const slowest = Math.max(...waits);
  console.log(`circuits made: ${circuits}; times no circuit was left: ${closed}; slowest message ${slowest.toFixed(0)} ms; ` +
    `median ${[...waits].sort((x, y) => x - y)[waits.length >> 1].toFixed(0)} ms`);
  // Only the relay joins them, and it closed circuits under them, with
  // another circuit left and with none.
  assert.ok(peers.filter((p) => p.peerId === infoB.peerId).every((p) => p.addresses.every((s) => s.includes('/p2p-circuit'))),
    JSON.stringify(peers));
  assert.ok(closed >= 2, `no circuit was left ${closed} times`);
  assert.ok(circuits > closed + 1, `${circuits} circuits made`);
  // Far below the minute of the resend timer; the figure above is the measure.
  assert.ok(slowest < 20000, `a message took ${slowest.toFixed(0)} ms`);
  // Each message once, whole, on both sides.
  for (const [i, other] of [[a, infoB], [b, infoA]]) {
    const held = (await i.call('get_messages', { peerId: other.peerId, limit: 100 })).map((m) => m.content);
    assert.ok(held.every((c) => c.length === 6000));
    assert.deepEqual(held.map((c) => Number(c.split(' ')[0])).sort((x, y) => x - y), Array.from({ length: 60 }, (_, n) => n));
  }
});

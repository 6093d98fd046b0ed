// Headless instances of the real program and circuit relay v2 servers
// (js-libp2p) on loopback. Two instances start their networks with a relay as
// their public relay, one connects to the other by a listen address, both see
// the connection, each gets a relay reservation with its circuit address, and
// both networks stop cleanly. A third adds relays itself: one that refuses
// every reservation, which changes nothing, and one that grants it.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { Instance, stopAll, until } from './lib/instance.mjs';
import { startRelay as startRelayServer, tcpAddressOf } from './lib/relay.mjs';

const relays = [];
const instances = [];

after(async () => {
  try {
    await stopAll(instances);
  } finally {
    for (const r of relays) await r.stop();
  }
});

async function startRelay(serverInit = {}) {
  const node = await startRelayServer(serverInit);
  relays.push(node);
  return node;
}

test('two instances connect directly and each reserves a slot on the relay', async () => {
  const relayNode = await startRelay();
  const relayAddr = tcpAddressOf(relayNode);
  const relayId = relayNode.peerId.toString();

  const a = new Instance({ name: 'relay-a', env: { OSTREL_PUBLIC_RELAYS: relayAddr } });
  const b = new Instance({ name: 'relay-b', env: { OSTREL_PUBLIC_RELAYS: relayAddr } });
  instances.push(a, b);
  await Promise.all([a.start(), b.start()]);

  const ids = [];
  for (const [i, name] of [[a, 'A'], [b, 'B']]) {
    const info = await i.call('create_identity', { request: { displayName: name, passphrase: `pass ${name}` } });
    ids.push(info.peerId);
    assert.equal(await i.call('is_network_running'), false);
    assert.equal(await i.call('start_network'), null);
    assert.equal(await i.call('is_network_running'), true);
  }
  const [idA, idB] = ids;

  // A dials B at one of B's loopback TCP addresses (listed with B's id).
  const listening = await until('a loopback address of B', async () => {
    const all = await b.call('get_listening_addresses');
    return all.find((s) => s.startsWith('/ip4/127.0.0.1/tcp/') && !s.includes('p2p-circuit'));
  });
  assert.ok(listening.endsWith(`/p2p/${idB}`), listening);
  assert.equal(await a.call('connect_to_peer', { multiaddr: listening }), null);
  await a.waitForEvent((e) => e.type === 'peer_connected' && e.peer_id === idB, 'peer_connected on A');
  await b.waitForEvent((e) => e.type === 'peer_connected' && e.peer_id === idA, 'peer_connected on B');
  const peersOfA = await until('B among the peers of A', async () => {
    const peers = await a.call('get_connected_peers');
    return peers.some((p) => p.peerId === idB) && peers;
  });
  assert.ok(peersOfA.find((p) => p.peerId === idB).addresses.length > 0);
  assert.ok((await b.call('get_connected_peers')).some((p) => p.peerId === idA));

  // Each reserved a slot on the relay when its network started.
  for (const [i, id] of [[a, idA], [b, idB]]) {
    const circuit = `/p2p/${relayId}/p2p-circuit/p2p/${id}`;
    const granted = await i.waitForEvent((e) => e.type === 'relay_connected', 'relay_connected');
    assert.ok(granted.relay_address.endsWith(circuit), granted.relay_address);
    assert.ok(granted.relay_address.startsWith('/ip4/127.0.0.1/tcp/'), granted.relay_address);
    await i.waitForEvent((e) => e.type === 'nat_status_changed' && e.status === 'private', 'nat_status_changed');
    const stats = await i.call('get_network_stats');
    assert.deepEqual(stats.relayAddresses, [granted.relay_address]);
    assert.equal(stats.natStatus, 'private');
    assert.equal(await i.call('get_nat_status'), 'private');
    // Asking again is answered; the relay is dialled again.
    assert.equal(await i.call('connect_to_public_relays'), null);
  }

  for (const i of [a, b]) {
    assert.equal(await i.call('stop_network'), null);
    assert.equal(await i.call('is_network_running'), false);
  }
});

test('a relay that refuses the reservation changes nothing; one that grants it gives the circuit address', async () => {
  // Refuses every reservation; counts the requests it gets.
  const refusing = await startRelay({ reservations: { maxReservations: 0 } });
  const asked = [];
  const store = refusing.services.relay.reservationStore;
  const reserve = store.reserve.bind(store);
  store.reserve = (peer, ...rest) => {
    asked.push(peer.toString());
    return reserve(peer, ...rest);
  };
  const granting = await startRelay();

  const c = new Instance({ name: 'relay-c', env: { OSTREL_PUBLIC_RELAYS: '' } });
  instances.push(c);
  await c.start();
  const { peerId: idC } = await c.call('create_identity', { request: { displayName: 'C', passphrase: 'pass C' } });
  assert.equal(await c.call('start_network'), null);

  const refusingAddr = tcpAddressOf(refusing);
  assert.equal(await c.call('add_relay_server', { multiaddr: refusingAddr }), null);
  await until('the refused reservation request', () => asked.includes(idC));

  const grantingAddr = tcpAddressOf(granting);
  assert.equal(await c.call('add_relay_server', { multiaddr: grantingAddr }), null);
  const granted = await c.waitForEvent((e) => e.type === 'relay_connected', 'relay_connected');
  assert.equal(granted.relay_address, `${grantingAddr}/p2p-circuit/p2p/${idC}`);
  const stats = await c.call('get_network_stats');
  assert.deepEqual(stats.relayAddresses, [granted.relay_address]);
  assert.equal(stats.natStatus, 'private');
  // The reservation is also a listen address; it is listed once, first.
  await c.waitForEvent((e) => e.type === 'listening_on' && e.address.includes('/p2p-circuit'), 'circuit listen address');
  const listed = await c.call('get_listening_addresses');
  assert.equal(listed[0], granted.relay_address);
  assert.deepEqual(listed.filter((a) => a === granted.relay_address), [granted.relay_address], JSON.stringify(listed));

  // Queued again, the refusing relay is asked again once it has identified
  // itself; nothing else retries.
  const before = asked.length;
  assert.equal(await c.call('add_relay_server', { multiaddr: refusingAddr }), null);
  await until('a second reservation request', () => asked.length > before);
  assert.deepEqual((await c.call('get_network_stats')).relayAddresses, [granted.relay_address]);
  assert.equal(c.networkEvents.filter((e) => e.type === 'relay_connected').length, 1);

  assert.equal(await c.call('stop_network'), null);
});

// Two headless instances of the real program and a circuit relay v2 server
// (js-libp2p) on loopback: both start their networks with the relay as their
// public relay, one connects to the other by a listen address, both see the
// connection, each gets a relay reservation with its circuit address, and
// both networks stop cleanly.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { Instance, load, stopAll, until } from './lib/instance.mjs';

let relayNode;
const instances = [];

after(async () => {
  try {
    await stopAll(instances);
  } finally {
    if (relayNode) await relayNode.stop();
  }
});

test('two instances connect directly and each reserves a slot on the relay', async () => {
  const { createLibp2p } = await load('libp2p');
  const { tcp } = await load('@libp2p/tcp');
  const { noise } = await load('@chainsafe/libp2p-noise');
  const { yamux } = await load('@chainsafe/libp2p-yamux');
  const { identify } = await load('@libp2p/identify');
  const { circuitRelayServer } = await load('@libp2p/circuit-relay-v2');
  relayNode = await createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify(), relay: circuitRelayServer() },
  });
  const relayAddr = relayNode.getMultiaddrs().find((a) => a.toString().includes('/tcp/')).toString();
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

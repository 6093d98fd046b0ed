// The js-libp2p side of bench/network_bench.mjs: a node built like the
// program's network (TCP + Noise + yamux and QUIC, listening on 0.0.0.0,
// the circuit relay client, identify, ping, Kademlia on "/ostrel/kad/1.0.0"
// and AutoNAT; no mDNS, whose discoveries on a shared machine would make
// js-libp2p dial other programs), in its own process so that its memory is
// measured alone. Driven by JSON lines on stdin; one JSON line answers each.
//
//   { "cmd": "startup", "runs": n }  n times: createLibp2p (which starts the
//       node) until the node shows its first listen address, then stop
//       -> { "seconds": [...] }
//   { "cmd": "listen" }   starts the receiving node
//       -> { "peerId": "...", "address": "/ip4/127.0.0.1/tcp/<port>/p2p/<id>" }
//   { "cmd": "peers", "ids": [...] }  connections to those peers, and how
//       many of those peers have finished identify
//       -> { "connections": n, "peers": n, "identified": n, "total": n }
//   { "cmd": "gc" }       a full collection (needs --expose-gc) -> {}
//   { "cmd": "stop" }     stops the receiving node and exits
import { createInterface } from 'node:readline';
import { load } from '../tests/e2e/lib/instance.mjs';

const { createLibp2p } = await load('libp2p');
const { tcp } = await load('@libp2p/tcp');
const { quic } = await load('@chainsafe/libp2p-quic');
const { noise } = await load('@chainsafe/libp2p-noise');
const { yamux } = await load('@chainsafe/libp2p-yamux');
const { identify } = await load('@libp2p/identify');
const { ping } = await load('@libp2p/ping');
const { kadDHT } = await load('@libp2p/kad-dht');
const { autoNAT } = await load('@libp2p/autonat');
const { circuitRelayTransport } = await load('@libp2p/circuit-relay-v2');

const options = () => ({
  addresses: { listen: ['/ip4/0.0.0.0/tcp/0', '/ip4/0.0.0.0/udp/0/quic-v1'] },
  transports: [tcp(), quic(), circuitRelayTransport()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: {
    identify: identify(),
    ping: ping(),
    dht: kadDHT({ protocol: '/ostrel/kad/1.0.0' }),
    autonat: autoNAT(),
  },
  // Room for the benchmark's peers, which all arrive at once.
  connectionManager: {
    maxConnections: 100000,
    inboundConnectionThreshold: 100000,
    maxIncomingPendingConnections: 100000,
  },
  connectionMonitor: { enabled: false },
});

const reply = (obj) => process.stdout.write(`${JSON.stringify(obj)}\n`);

// Resolves once the node lists a listen address.
function firstAddress(node) {
  if (node.getMultiaddrs().length > 0) return Promise.resolve();
  return new Promise((resolve) => {
    const check = () => {
      if (node.getMultiaddrs().length === 0) return;
      node.removeEventListener('self:peer:update', check);
      node.removeEventListener('transport:listening', check);
      resolve();
    };
    node.addEventListener('self:peer:update', check);
    node.addEventListener('transport:listening', check);
  });
}

async function startup(runs) {
  const seconds = [];
  for (let i = 0; i < runs; i++) {
    const start = process.hrtime.bigint();
    const node = await createLibp2p(options());
    await firstAddress(node);
    seconds.push(Number(process.hrtime.bigint() - start) / 1e9);
    await node.stop();
  }
  return { seconds };
}

let receiver;

async function listen() {
  receiver = await createLibp2p(options());
  await firstAddress(receiver);
  const tcpAddr = receiver.getMultiaddrs().find((a) => {
    const s = a.toString();
    return s.startsWith('/ip4/127.0.0.1/tcp/');
  });
  return { peerId: receiver.peerId.toString(), address: tcpAddr.toString() };
}

async function peers(ids) {
  const wanted = new Set(ids);
  const conns = receiver.getConnections().filter((c) => wanted.has(c.remotePeer.toString()));
  const distinct = new Set(conns.map((c) => c.remotePeer.toString()));
  let identified = 0;
  for (const id of distinct) {
    const conn = conns.find((c) => c.remotePeer.toString() === id);
    try {
      const p = await receiver.peerStore.get(conn.remotePeer);
      if (p.metadata.has('AgentVersion')) identified++;
    } catch {}
  }
  return { connections: conns.length, peers: distinct.size, identified, total: receiver.getConnections().length };
}

reply({ ready: true });
for await (const line of createInterface({ input: process.stdin })) {
  if (!line.trim()) continue;
  const req = JSON.parse(line);
  if (req.cmd === 'startup') reply(await startup(req.runs));
  else if (req.cmd === 'listen') reply(await listen());
  else if (req.cmd === 'peers') reply(await peers(req.ids));
  else if (req.cmd === 'gc') {
    globalThis.gc?.();
    reply({});
  } else if (req.cmd === 'stop') break;
}
if (receiver) await receiver.stop();
process.exit(0);

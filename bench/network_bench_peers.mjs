// Dialling peers for bench/network_bench.mjs: one process holding COUNT
// js-libp2p nodes (TCP + Noise + yamux, identify and ping), driven by JSON
// lines on stdin; each request gets one JSON line on stdout.
//
//   { "cmd": "dial", "target": "<multiaddr>" }   every node dials the target
//       -> { "peers": [<peer id>...], "connected": n }
//   { "cmd": "hangup" }                           every node closes its connections
//       -> { "closed": true }
//   { "cmd": "soak", "target": "<multiaddr>", "seconds": s, "holdMs": h }
//       every node dials, holds the connection 0..h ms, closes it (one close
//       in ten an abort), and again until s seconds have passed
//       -> { "peers": [...], "cycles": n, "failures": n, "aborts": n, "errors": { text: n } }
//   { "cmd": "stop" }                             stops the nodes and exits
//
// Usage: node network_bench_peers.mjs <count>
import { createInterface } from 'node:readline';
import { load, sleep } from '../tests/e2e/lib/instance.mjs';

const count = Number(process.argv[2] ?? 50);

const { createLibp2p } = await load('libp2p');
const { tcp } = await load('@libp2p/tcp');
const { noise } = await load('@chainsafe/libp2p-noise');
const { yamux } = await load('@chainsafe/libp2p-yamux');
const { identify } = await load('@libp2p/identify');
const { ping } = await load('@libp2p/ping');
const { multiaddr } = await load('@multiformats/multiaddr');

const nodes = [];
for (let i = 0; i < count; i++) {
  nodes.push(
    await createLibp2p({
      transports: [tcp()],
      connectionEncrypters: [noise()],
      streamMuxers: [yamux()],
      services: { identify: identify(), ping: ping() },
      connectionMonitor: { enabled: false },
    }),
  );
}

const reply = (obj) => process.stdout.write(`${JSON.stringify(obj)}\n`);

async function dialAll(target) {
  const ma = multiaddr(target);
  const results = await Promise.allSettled(nodes.map((n) => n.dial(ma)));
  const failed = results.filter((r) => r.status === 'rejected');
  if (failed.length > 0) process.stderr.write(`peers: ${failed.length} dials failed: ${failed[0].reason}\n`);
  return { peers: nodes.map((n) => n.peerId.toString()), connected: results.length - failed.length };
}

async function hangUpAll() {
  await Promise.all(nodes.map((n) => Promise.all(n.getConnections().map((c) => c.close().catch(() => c.abort(new Error('close failed')))))));
  return { closed: true };
}

async function soak(target, seconds, holdMs) {
  const ma = multiaddr(target);
  const end = Date.now() + seconds * 1000;
  const totals = { peers: nodes.map((n) => n.peerId.toString()), cycles: 0, failures: 0, aborts: 0, errors: {} };
  await Promise.all(
    nodes.map(async (n, i) => {
      // Spread the first dials over the first hold period.
      await sleep((i * holdMs) / nodes.length);
      while (Date.now() < end) {
        try {
          const conn = await n.dial(ma, { signal: AbortSignal.timeout(20000) });
          await sleep(Math.random() * holdMs);
          if (Math.random() < 0.1) {
            conn.abort(new Error('soak abort'));
            totals.aborts++;
          } else {
            await conn.close();
          }
          totals.cycles++;
        } catch (e) {
          totals.failures++;
          const key = String(e?.message ?? e).slice(0, 120);
          totals.errors[key] = (totals.errors[key] ?? 0) + 1;
          await sleep(100);
        }
      }
    }),
  );
  await hangUpAll();
  return totals;
}

reply({ ready: true, count });
for await (const line of createInterface({ input: process.stdin })) {
  if (!line.trim()) continue;
  const req = JSON.parse(line);
  if (req.cmd === 'dial') reply(await dialAll(req.target));
  else if (req.cmd === 'hangup') reply(await hangUpAll());
  else if (req.cmd === 'soak') reply(await soak(req.target, req.seconds, req.holdMs ?? 200));
  else if (req.cmd === 'stop') break;
}
await Promise.all(nodes.map((n) => n.stop()));
process.exit(0);

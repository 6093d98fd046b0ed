// Messages between two programs, headless, on loopback, beside the work they
// are made of, measured in the same run:
//
//   latency     SENDS messages of 200 bytes of text from A to B one at a time:
//               from A's send_message call to B's "message_received" event,
//               p50 and p99.
//   throughput  MESSAGES messages with IN_FLIGHT send calls open at once,
//               until B has announced every one: messages per second.
//
// The baseline is the stack's bare request-response round trip with a request
// of the same size (bench_netstack_reqresp, RR_PAYLOAD) plus in-process sign
// and store on the sender and verify and store on the receiver, each into a
// database file as the program keeps it (bench_messaging BM_BareSignStore,
// BM_BareVerifyStore with MESSAGING_BENCH_ON_DISK=1). The figures are
// latency p50 / baseline time and throughput / baseline rate; the bridge's own
// round trip (has_identity) is printed beside them, since every send passes it.
//
//   OSTREL_BIN=build/src/ostrel BENCH_DIR=build/bench \
//     tests/interop/node_modules/.bin/node bench/messaging_network_bench.mjs
// (the CMake target bench_messaging_network runs it).
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';

import { Instance, stopAll } from '../tests/e2e/lib/instance.mjs';
import { befriend, loopbackAddress } from '../tests/e2e/lib/chat.mjs';

const SENDS = Number(process.env.SENDS ?? 300);
const MESSAGES = Number(process.env.MESSAGES ?? 2000);
const IN_FLIGHT = Number(process.env.IN_FLIGHT ?? 32);
const benchDir = process.env.BENCH_DIR;
const text = 'w'.repeat(200);

function googleBench(binary, filter, env = {}) {
  const out = execFileSync(join(benchDir, binary), [`--benchmark_filter=${filter}`, '--benchmark_format=json'], {
    env: { ...process.env, ...env },
    maxBuffer: 1 << 24,
  });
  return JSON.parse(out).benchmarks;
}

// Seconds per iteration of a benchmark entry.
const perIteration = (b) => b.real_time * { ns: 1e-9, us: 1e-6, ms: 1e-3, s: 1 }[b.time_unit];
const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
const ms = (s) => `${(s * 1e3).toFixed(3)} ms`;

// In-process halves, and the size of one message's request.
const inProcess = googleBench('bench_messaging', 'BM_Send|BM_BareSignStore|BM_BareVerifyStore', {
  MESSAGING_BENCH_ON_DISK: '1',
});
const find = (list, name) => list.find((b) => b.name.startsWith(name));
const requestBytes = find(inProcess, 'BM_Send').request_bytes;
const signStore = perIteration(find(inProcess, 'BM_BareSignStore'));
const verifyStore = perIteration(find(inProcess, 'BM_BareVerifyStore'));

// The bare round trip of a request of that size (one in flight, and 64).
const rr = googleBench('bench_netstack_reqresp', 'ours', { RR_PAYLOAD: String(requestBytes) });
const rate = (name) => find(rr, name).items_per_second;
const roundTrip = 1 / rate('ours/in_flight/1');
const baselineTime = roundTrip + signStore + verifyStore;
const baselineRate = 1 / (1 / rate('ours/in_flight/64') + signStore + verifyStore);

// The two programs.
const instances = [];
async function person(name) {
  const app = new Instance({ name, env: { OSTREL_PUBLIC_RELAYS: '' } });
  instances.push(app);
  await app.start();
  const info = await app.call('create_identity', { request: { displayName: name, passphrase: `pass ${name}` } });
  return { app, info };
}
try {
  const a = await person('bench-msg-a');
  const b = await person('bench-msg-b');
  await befriend(a.app, b.info);
  await befriend(b.app, a.info);
  for (const p of [a, b]) await p.app.call('start_network');
  await a.app.call('connect_to_peer', { multiaddr: await loopbackAddress(b.app) });
  await a.app.waitForEvent((e) => e.type === 'peer_connected' && e.peer_id === b.info.peerId, 'B connected');
  const received = (e) => e.type === 'message_received' && e.peer_id === a.info.peerId;
  const send = () => a.app.call('send_message', { peerId: b.info.peerId, content: text });

  // The bridge alone.
  const bridge = [];
  for (let i = 0; i < 200; ++i) {
    const t0 = performance.now();
    await a.app.call('has_identity');
    bridge.push((performance.now() - t0) / 1e3);
  }
  bridge.sort((x, y) => x - y);

  // Latency, one message at a time (a few first to warm up).
  const latency = [];
  for (let i = 0; i < SENDS + 20; ++i) {
    const from = b.app.events.length;
    const t0 = performance.now();
    await send();
    await b.app.waitForEvent(received, 'the message', { from });
    if (i >= 20) latency.push((performance.now() - t0) / 1e3);
  }
  latency.sort((x, y) => x - y);

  // Throughput, IN_FLIGHT send calls open at once.
  const counted = () => b.app.events.filter((m) => m.event === 'ostrel:network' && received(m.payload)).length;
  const before = counted();
  const t0 = performance.now();
  let next = 0;
  await Promise.all(
    Array.from({ length: IN_FLIGHT }, async () => {
      while (next < MESSAGES) {
        ++next;
        await send();
      }
    }),
  );
  const deadline = Date.now() + 120000;
  while (counted() - before < MESSAGES) {
    if (Date.now() > deadline) throw new Error(`B announced ${counted() - before} of ${MESSAGES} messages`);
    await new Promise((r) => setTimeout(r, 5));
  }
  const throughput = MESSAGES / ((performance.now() - t0) / 1e3);

  const p50 = quantile(latency, 0.5);
  console.log(`request of one message: ${requestBytes} bytes`);
  console.log(`baseline: round trip ${ms(roundTrip)} + sign and store ${ms(signStore)} + verify and store ${ms(verifyStore)} = ${ms(baselineTime)}; rate ${baselineRate.toFixed(0)}/s`);
  console.log(`bridge round trip (has_identity): p50 ${ms(quantile(bridge, 0.5))}, p99 ${ms(quantile(bridge, 0.99))}`);
  console.log(`send to event: p50 ${ms(p50)}, p99 ${ms(quantile(latency, 0.99))}; p50 / baseline ${(p50 / baselineTime).toFixed(2)}x (goal at most 1.5x)`);
  console.log(`throughput: ${throughput.toFixed(0)} messages/s; / baseline ${(throughput / baselineRate).toFixed(2)}x (goal at least 0.7x)`);
} finally {
  await stopAll(instances);
}

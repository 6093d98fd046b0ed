// Messages between two programs, headless, on loopback, beside what each
// message must cross, measured in the same run:
//
//   latency     SENDS messages of 200 bytes of text from A to B one at a time:
//               from A's send_message call to B's "message_received" event,
//               p50 and p99.
//   throughput  MESSAGES messages with IN_FLIGHT send calls open at once,
//               until B has announced every one: messages per second.
//
// The baseline is, per message: the bridge round trip of a no-op command to
// A (has_identity over HTTP, p50); a bare round trip of a request of the
// same size between two processes of the stack (netstack_peer's echo
// stream, timed inside the dialling process, p50); one event written to B's
// WebSocket, taken as the round trip of a no-op command over a WebSocket to
// B (p50; a frame each way, so it errs on the generous side); and the two
// stores' transactions, signing and storing on the sender and verifying and
// storing on the receiver, in database files opened as the program opens
// them (same journal mode; bench_messaging BM_BareSignStore and
// BM_BareVerifyStore with MESSAGING_BENCH_ON_DISK=1). The throughput
// baseline takes the echo round trips 64 at a time instead of one.
// The figures are latency p50 / baseline time (goal at most 1.3x) and
// throughput / baseline rate (goal at least 0.7x), with the absolute p50 and
// p99 of send to event.
//
// The disk's commit time swings on a shared machine, so the two are
// interleaved: baseline, network round, baseline, network round, ...,
// baseline (ROUNDS network rounds). Each round is set against the mean of the
// baselines measured just before and just after it; the median ratio over the
// rounds is the result, printed with its spread (lowest and highest).
//
// The whole run is pinned to BENCH_CPUS (default 2-7) with taskset.
//
//   OSTREL_BIN=build/src/ostrel BENCH_DIR=build/bench \
//     tests/interop/node_modules/.bin/node bench/messaging_network_bench.mjs
// (the CMake target bench_messaging_network runs it).
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';

import { pinToBenchCpus } from './bench_pin.mjs';

const cpus = pinToBenchCpus(import.meta.url);

const { Instance, stopAll } = await import('../tests/e2e/lib/instance.mjs');
const { befriend, loopbackAddress } = await import('../tests/e2e/lib/chat.mjs');
const { startPeer } = await import('../tests/interop/lib/peer.mjs');

const ROUNDS = Number(process.env.ROUNDS ?? 5);
const SENDS = Number(process.env.SENDS ?? 60);
const MESSAGES = Number(process.env.MESSAGES ?? 400);
const IN_FLIGHT = Number(process.env.IN_FLIGHT ?? 32);
const benchDir = process.env.BENCH_DIR;
const peerTool = join(benchDir, '..', 'netstack', 'netstack_peer');
const ECHO_RUNS = Number(process.env.ECHO_RUNS ?? 200);
const NOOP_CALLS = Number(process.env.NOOP_CALLS ?? 200);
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
const sorted = (xs) => [...xs].sort((x, y) => x - y);
const median = (xs) => {
  const s = sorted(xs);
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const ms = (s) => `${(s * 1e3).toFixed(3)} ms`;
const find = (list, name) => list.find((b) => b.name.startsWith(name));

// The size of one message's request.
const requestBytes = find(googleBench('bench_messaging', 'BM_Send$'), 'BM_Send').request_bytes;

// Two processes of the stack, connected: the dialler times echo runs.
async function echoPair() {
  const server = startPeer(peerTool);
  const client = startPeer(peerTool);
  const there = await server.wait((e) => e.event === 'listening', 'listening');
  await client.wait((e) => e.event === 'listening', 'listening');
  client.send(`dial ${there.addrs[0]}/p2p/${there.peer}`);
  await client.wait((e) => e.event === 'connected' && e.peer === there.peer, 'the echo peer connected');
  return {
    stop: () => Promise.all([server.stop(), client.stop()]),
    // Seconds one run of `streams` echo streams of `bytes` each took.
    async run(streams, bytes) {
      client.send(`echo ${there.peer} ${streams} ${bytes}`);
      const done = await client.wait((e) => e.event === 'echo_done', 'echo_done');
      if (!done.ok) throw new Error(`echo failed: ${JSON.stringify(done)}`);
      return done.us / 1e6;
    },
  };
}

// The p50 of `n` timed calls of `fn` (seconds).
async function p50Of(n, fn) {
  const times = [];
  for (let i = 0; i < n; ++i) {
    const t0 = performance.now();
    await fn();
    times.push((performance.now() - t0) / 1e3);
  }
  return quantile(sorted(times), 0.5);
}

// A no-op command over a WebSocket of its own to `app`'s bridge, answered
// on the same socket.
async function webSocketNoop(app) {
  const ws = new app.undici.WebSocket(`${app.bridge.address.replace('http', 'ws')}/ipc/ws?token=${app.bridge.token}`);
  await new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = (e) => reject(e.error ?? new Error('the WebSocket did not open'));
  });
  let id = 0;
  let answer = null;
  ws.onmessage = (m) => {
    const msg = JSON.parse(m.data);
    if (answer && msg.id === id) answer();
  };
  const call = () =>
    new Promise((resolve) => {
      answer = resolve;
      ws.send(JSON.stringify({ cmd: 'has_identity', id: ++id }));
    });
  try {
    return await p50Of(NOOP_CALLS, call);
  } finally {
    ws.close();
  }
}

// One measurement of the baseline's parts.
async function measureBaseline(a, b, echo) {
  const halves = googleBench('bench_messaging', 'BM_BareSignStore|BM_BareVerifyStore', {
    MESSAGING_BENCH_ON_DISK: '1',
  });
  const single = [];
  for (let i = 0; i < ECHO_RUNS; ++i) single.push(await echo.run(1, requestBytes));
  const pipelined = [];
  for (let i = 0; i < 10; ++i) pipelined.push((await echo.run(64, requestBytes)) / 64);
  return {
    signStore: perIteration(find(halves, 'BM_BareSignStore')),
    verifyStore: perIteration(find(halves, 'BM_BareVerifyStore')),
    bridge: await p50Of(NOOP_CALLS, () => a.app.call('has_identity')),
    event: await webSocketNoop(b.app),
    roundTrip: quantile(sorted(single), 0.5),
    pipelined: median(pipelined),
  };
}

// The baseline around a round: the mean of the parts measured before and after.
function baselineAround(before, after) {
  const mean = (k) => (before[k] + after[k]) / 2;
  const parts = {};
  for (const k of ['bridge', 'roundTrip', 'event', 'signStore', 'verifyStore', 'pipelined']) parts[k] = mean(k);
  const stores = parts.signStore + parts.verifyStore;
  return {
    ...parts,
    time: parts.bridge + parts.roundTrip + parts.event + stores,
    // With many in flight the bridge and the event socket overlap the rest;
    // the stores and the pipelined round trips still take their turns.
    rate: 1 / (parts.pipelined + stores),
  };
}

// The two programs.
const instances = [];
const cleanups = [];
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
  const counted = () => b.app.events.filter((m) => m.event === 'ostrel:network' && received(m.payload)).length;

  const echo = await echoPair();
  cleanups.push(() => echo.stop());

  // One network round: latency, one message at a time (a few first to warm
  // up), then throughput with IN_FLIGHT send calls open at once.
  async function networkRound() {
    const latency = [];
    for (let i = 0; i < SENDS + 10; ++i) {
      const from = b.app.events.length;
      const t0 = performance.now();
      await send();
      await b.app.waitForEvent(received, 'the message', { from });
      if (i >= 10) latency.push((performance.now() - t0) / 1e3);
    }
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
    return { latency: sorted(latency), throughput: MESSAGES / ((performance.now() - t0) / 1e3) };
  }

  console.log(`request of one message: ${requestBytes} bytes; ${ROUNDS} rounds of ${SENDS} sends and ${MESSAGES} messages; cores ${cpus}`);
  const latencyRatios = [];
  const throughputRatios = [];
  const all = [];
  let before = await measureBaseline(a, b, echo);
  for (let round = 1; round <= ROUNDS; ++round) {
    const net = await networkRound();
    const after = await measureBaseline(a, b, echo);
    const base = baselineAround(before, after);
    before = after;
    const p50 = quantile(net.latency, 0.5);
    latencyRatios.push(p50 / base.time);
    throughputRatios.push(net.throughput / base.rate);
    all.push(...net.latency);
    console.log(
      `round ${round}: baseline bridge ${ms(base.bridge)} + round trip ${ms(base.roundTrip)} + event ` +
        `${ms(base.event)} + stores ${ms(base.signStore)} + ${ms(base.verifyStore)} = ` +
        `${ms(base.time)}, ${base.rate.toFixed(0)}/s; send to event p50 ${ms(p50)}, ` +
        `p99 ${ms(quantile(net.latency, 0.99))}; ${net.throughput.toFixed(0)} messages/s; ` +
        `ratios ${latencyRatios.at(-1).toFixed(2)}x, ${throughputRatios.at(-1).toFixed(2)}x`,
    );
  }
  const spread = (xs) => `${Math.min(...xs).toFixed(2)}x-${Math.max(...xs).toFixed(2)}x`;
  const pooled = sorted(all);
  console.log(`send to event over all rounds: p50 ${ms(quantile(pooled, 0.5))}, p99 ${ms(quantile(pooled, 0.99))}`);
  console.log(`p50 / baseline: median ${median(latencyRatios).toFixed(2)}x, spread ${spread(latencyRatios)} (goal at most 1.3x)`);
  console.log(`throughput / baseline: median ${median(throughputRatios).toFixed(2)}x, spread ${spread(throughputRatios)} (goal at least 0.7x)`);
} finally {
  for (const c of cleanups) await c();
  await stopAll(instances);
}

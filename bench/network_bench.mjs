// Network start-up, memory per idle connection and a connect/disconnect
// soak: the real program, headless, driven over its bridge, beside a
// js-libp2p node doing the same in the same run (bench/network_bench_js_node.mjs),
// ending with a table of both and their ratio.
//
//   startup  start_network until the first "listening_on" event, STARTS
//            times (stop_network between), median and p90; js: createLibp2p
//            (which starts the node) until its first listen address.
//   memory   PEERS js-libp2p nodes (bench/network_bench_peers.mjs, PEER_PROCS
//            processes) dial the node under test over TCP + Noise + yamux;
//            once all are connected and identified and SETTLE_SECONDS have
//            passed, the growth of its RSS and PSS divided by PEERS. The js
//            node's heap is collected before each of its samples.
//   soak     the same peers dial, hold 0..HOLD_MS ms and close (one in ten
//            aborts) in a loop for SOAK_SECONDS, in two halves; before,
//            between and after, once every connection has closed: connected
//            peers, open file descriptors, RSS (and with HEAP_STATS=1 the
//            malloc heap).
//
// Usage (the CMake target bench_network runs all three):
//   OSTREL_BIN=build/src/ostrel tests/interop/node_modules/.bin/node --expose-gc \
//     bench/network_bench.mjs [startup] [memory] [soak] [--ours-only]
// Exits with 1 when a check fails: peers not counted, connections or file
// descriptors left over after the soak, or memory still growing in its
// second half.
import { spawn, execFileSync } from 'node:child_process';
import { readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createInterface } from 'node:readline';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Instance, until, sleep } from '../tests/e2e/lib/instance.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const env = (name, fallback) => Number(process.env[name] ?? fallback);
const STARTS = env('STARTS', 20);
const PEERS = env('PEERS', 200);
const PEER_PROCS = env('PEER_PROCS', 4);
const SETTLE_SECONDS = env('SETTLE_SECONDS', 10);
const SOAK_SECONDS = env('SOAK_SECONDS', 60);
const HOLD_MS = env('HOLD_MS', 200);
const IDLE_SETTLE_SECONDS = env('IDLE_SETTLE_SECONDS', 5);
// Open descriptors may differ by this many after the soak (a log file
// rolled over, a timer descriptor).
const FD_SLACK = env('FD_SLACK', 4);

const args = process.argv.slice(2);
const oursOnly = args.includes('--ours-only');
const phases = args.filter((a) => !a.startsWith('--'));
const run = (phase) => phases.length === 0 || phases.includes(phase);

const failures = [];
const verdicts = [];
const check = (ok, what) => {
  if (!ok) failures.push(what);
  return ok;
};

// ---- processes ----

// A child Node process answering one JSON line per JSON-line request.
class Child {
  constructor(script, args = []) {
    this.proc = spawn(process.execPath, ['--expose-gc', join(here, script), ...args], {
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    this.lines = createInterface({ input: this.proc.stdout })[Symbol.asyncIterator]();
    this.exited = new Promise((resolve) => this.proc.once('exit', resolve));
  }
  get pid() {
    return this.proc.pid;
  }
  async next() {
    const r = await this.lines.next();
    if (r.done) throw new Error(`${this.proc.spawnargs[2]} ended`);
    return JSON.parse(r.value);
  }
  async ready() {
    await this.next();
    return this;
  }
  request(obj) {
    this.proc.stdin.write(`${JSON.stringify(obj)}\n`);
    return this.next();
  }
  async stop() {
    this.proc.stdin.write(`${JSON.stringify({ cmd: 'stop' })}\n`);
    this.proc.stdin.end();
    const t = setTimeout(() => this.proc.kill('SIGKILL'), 15000);
    await this.exited;
    clearTimeout(t);
  }
}

// The peer processes, PEERS nodes in all.
async function startPeers() {
  const procs = [];
  for (let i = 0; i < PEER_PROCS; i++) {
    const n = Math.floor(PEERS / PEER_PROCS) + (i < PEERS % PEER_PROCS ? 1 : 0);
    procs.push(new Child('network_bench_peers.mjs', [String(n)]));
  }
  await Promise.all(procs.map((p) => p.ready()));
  return {
    procs,
    all: (obj) => Promise.all(procs.map((p) => p.request(obj))),
    stop: () => Promise.all(procs.map((p) => p.stop())),
  };
}

// ---- measuring a process ----

function kib(file, field) {
  const m = readFileSync(file, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'));
  return m ? Number(m[1]) : NaN;
}

// RSS and PSS in KiB: the median of five samples 200 ms apart; RSS also
// split into anonymous memory and pages of mapped files (code and
// libraries touched for the first time count there).
async function memory(pid) {
  const rss = [];
  const pss = [];
  const anon = [];
  const file = [];
  for (let i = 0; i < 5; i++) {
    if (i > 0) await sleep(200);
    rss.push(kib(`/proc/${pid}/status`, 'VmRSS'));
    anon.push(kib(`/proc/${pid}/status`, 'RssAnon'));
    file.push(kib(`/proc/${pid}/status`, 'RssFile'));
    pss.push(kib(`/proc/${pid}/smaps_rollup`, 'Pss'));
  }
  return { rss: median(rss), pss: median(pss), anon: median(anon), file: median(file) };
}

// With HEAP_STATS=1: the bytes the process's malloc has in use and the
// bytes it holds from the system (KiB), through gdb calling malloc_info in
// it; RSS also counts what malloc keeps after free, so this tells retention
// from a leak. null without gdb.
function heapInUse(pid) {
  if (process.env.HEAP_STATS !== '1') return null;
  const file = join(tmpdir(), `netbench-heap-${pid}-${Date.now()}.xml`);
  try {
    execFileSync('gdb', ['-p', String(pid), '-batch', '-nx',
      '-ex', `set $f = (void *) fopen("${file}", "w")`,
      '-ex', 'call (int) malloc_info(0, $f)',
      '-ex', 'call (int) fclose($f)'], { stdio: 'ignore', timeout: 60000 });
    const xml = readFileSync(file, 'utf8');
    const totals = xml.slice(xml.lastIndexOf('</heap>'));
    const size = (re) => Number(totals.match(re)?.[1] ?? 0);
    const held = size(/<system type="current" size="(\d+)"/) + size(/<total type="mmap" count="\d+" size="(\d+)"/);
    const free = size(/<total type="fast" count="\d+" size="(\d+)"/) + size(/<total type="rest" count="\d+" size="(\d+)"/);
    return { inUse: (held - free) / 1024, held: held / 1024 };
  } catch (e) {
    console.error(`heap statistics of ${pid} unavailable: ${e.message}`);
    return null;
  } finally {
    rmSync(file, { force: true });
  }
}

const fds = (pid) => readdirSync(`/proc/${pid}/fd`).length;

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
}
function p90(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil(0.9 * s.length) - 1)];
}

// ---- the two nodes under test, behind one interface ----

// The program: a headless instance with an identity; its network started
// by start().
class Ours {
  constructor() {
    this.name = 'ours';
    this.instance = new Instance({ name: 'netbench', env: { OSTREL_PUBLIC_RELAYS: '' } });
  }
  async open() {
    await this.instance.start();
    this.pid = this.instance.proc.pid;
    await this.instance.call('create_identity', { request: { displayName: 'Bench', passphrase: 'bench passphrase' } });
  }
  // Seconds from start_network to its answer and to the first listen
  // address event.
  async timeStart() {
    const from = this.instance.events.length;
    const t0 = performance.now();
    const listening = this.instance
      .waitForEvent((e) => e.type === 'listening_on', 'listening_on', { from })
      .then(() => performance.now());
    await this.instance.call('start_network');
    const answered = performance.now();
    const listened = await listening;
    return { answer: (answered - t0) / 1000, listen: (listened - t0) / 1000 };
  }
  async stopNetwork() {
    await this.instance.call('stop_network');
  }
  async listen() {
    await this.instance.call('start_network');
    return until('a loopback TCP address', async () => {
      const all = await this.instance.call('get_listening_addresses');
      return all.find((s) => s.startsWith('/ip4/127.0.0.1/tcp/') && !s.includes('p2p-circuit'));
    });
  }
  // How the program counts the given peers. Other programs on this
  // machine may connect too (mDNS finds them, Kademlia dials them): the
  // count leaves out the peers listed that are not the benchmark's.
  async peers(ids) {
    const wanted = new Set(ids);
    const all = await this.instance.call('get_connected_peers');
    const list = all.filter((p) => wanted.has(p.peerId));
    const stats = await this.instance.call('get_network_stats');
    return {
      peers: list.length,
      identified: list.filter((p) => p.agentVersion !== null).length,
      stats: stats.connectedPeers - (all.length - list.length),
    };
  }
  async collect() {}
  async close() {
    await this.instance.stop();
  }
}

// The js-libp2p node in its own process.
class Js {
  constructor() {
    this.name = 'js';
  }
  async open() {
    this.child = await new Child('network_bench_js_node.mjs').ready();
    this.pid = this.child.pid;
  }
  async startupTimes(runs) {
    return (await this.child.request({ cmd: 'startup', runs })).seconds;
  }
  async listen() {
    return (await this.child.request({ cmd: 'listen' })).address;
  }
  async peers(ids) {
    const r = await this.child.request({ cmd: 'peers', ids });
    return { peers: r.peers, identified: r.identified, stats: r.connections };
  }
  async collect() {
    await this.child.request({ cmd: 'gc' });
  }
  async close() {
    await this.child.stop();
  }
}

// ---- phases ----

async function startupPhase(ours, js, table) {
  const answer = [];
  const listen = [];
  for (let i = 0; i < STARTS; i++) {
    const t = await ours.timeStart();
    answer.push(t.answer);
    listen.push(t.listen);
    await ours.stopNetwork();
    await sleep(100);
  }
  const jsTimes = js ? await js.startupTimes(STARTS) : null;
  const ms = (s) => s * 1000;
  table.push(['start → first listen address, median (ms)', ms(median(listen)), jsTimes && ms(median(jsTimes)), 'ours/js <= 0.3']);
  table.push(['start → first listen address, p90 (ms)', ms(p90(listen)), jsTimes && ms(p90(jsTimes))]);
  table.push(['start_network answered, median (ms)', ms(median(answer)), null]);
}

// Dials every peer to `node` at `address`; answers the settled per-connection
// growth, and leaves the peers connected.
async function memoryOf(node, address, peers, table) {
  await node.collect();
  await sleep(2000);
  await node.collect();
  const before = await memory(node.pid);
  const heapBefore = node.name === 'ours' ? heapInUse(node.pid) : null;
  const dialled = await peers.all({ cmd: 'dial', target: address });
  const ids = dialled.flatMap((d) => d.peers);
  check(
    dialled.reduce((n, d) => n + d.connected, 0) === PEERS,
    `${node.name}: not every peer could dial (${dialled.map((d) => d.connected).join(', ')})`,
  );
  let counted = null;
  try {
    counted = await until(`${PEERS} peers identified by ${node.name}`, async () => {
      const c = await node.peers(ids);
      return c.peers === PEERS && c.identified === PEERS && c;
    }, 60000);
  } catch (e) {
    counted = await node.peers(ids);
    console.error(`${node.name}: ${e.message}: ${JSON.stringify(counted)}`);
  }
  check(counted.peers === PEERS, `${node.name}: ${counted.peers} of ${PEERS} peers listed as connected`);
  check(counted.stats === PEERS, `${node.name}: the connection count says ${counted.stats}, expected ${PEERS}`);
  await sleep(SETTLE_SECONDS * 1000);
  await node.collect();
  const after = await memory(node.pid);
  const heapAfter = heapBefore && heapInUse(node.pid);
  const still = await node.peers(ids);
  check(still.peers === PEERS, `${node.name}: only ${still.peers} of ${PEERS} peers still connected after settling`);
  console.error(
    `${node.name}: RSS ${before.rss} → ${after.rss} KiB (anonymous ${before.anon} → ${after.anon}, ` +
      `files ${before.file} → ${after.file}), PSS ${before.pss} → ${after.pss} KiB, ` +
      `${counted.peers} peers listed, count ${counted.stats}` +
      (heapAfter ? `; malloc in use ${heapBefore.inUse.toFixed(0)} → ${heapAfter.inUse.toFixed(0)} KiB, held ${heapBefore.held.toFixed(0)} → ${heapAfter.held.toFixed(0)} KiB` : ''),
  );
  return {
    ids,
    counted,
    base: before,
    rssPer: (after.rss - before.rss) / PEERS,
    pssPer: (after.pss - before.pss) / PEERS,
    heapPer: heapBefore && heapAfter ? (heapAfter.inUse - heapBefore.inUse) / PEERS : null,
  };
}

async function memoryPhase(nodes, peers, table) {
  const results = {};
  for (const node of nodes) {
    const address = node.address ?? (node.address = await node.listen());
    results[node.name] = await memoryOf(node, address, peers, table);
    await peers.all({ cmd: 'hangup' });
    await until(`${node.name}: every peer gone`, async () => (await node.peers(results[node.name].ids)).peers === 0, 30000);
  }
  const o = results.ours;
  const j = results.js;
  table.push(['RSS per idle connection (KiB)', o.rssPer, j?.rssPer, 'ours <= 32 KiB']);
  table.push(['PSS per idle connection (KiB)', o.pssPer, j?.pssPer]);
  if (o.heapPer !== null) table.push(['malloc in use per idle connection (KiB)', o.heapPer, null]);
  table.push(['RSS before the peers came (MiB)', o.base.rss / 1024, j && j.base.rss / 1024]);
  table.push([`peers listed / counted of ${PEERS}`, `${o.counted.peers} / ${o.counted.stats}`, j && `${j.counted.peers} / ${j.counted.stats}`]);
  check(o.rssPer < 100, `ours: ${o.rssPer.toFixed(1)} KiB RSS per idle connection, over the 100 KiB target`);
  return results;
}

// The node once every connection of the soak has closed and
// IDLE_SETTLE_SECONDS more have passed.
async function idleState(node, ids) {
  let left = await node.peers(ids);
  try {
    await until(`${node.name}: every soak connection closed`, async () => {
      left = await node.peers(ids);
      return left.peers === 0 && left.stats === 0;
    }, 30000);
  } catch {}
  await sleep(IDLE_SETTLE_SECONDS * 1000);
  await node.collect();
  return {
    left,
    fds: fds(node.pid),
    mem: await memory(node.pid),
    heap: node.name === 'ours' ? heapInUse(node.pid) : null,
  };
}

// Two halves of SOAK_SECONDS with an idle look at the node before, between
// and after: growth that the first half shows again in the second is a
// leak; a step in the first half only is caches and pools filling up.
async function soakOf(node, peers) {
  const address = node.address ?? (node.address = await node.listen());
  // One short round first, so that pools and caches of the first
  // connections are not counted as growth.
  const warm = await peers.all({ cmd: 'soak', target: address, seconds: 3, holdMs: HOLD_MS });
  const ids = warm.flatMap((r) => r.peers);
  const states = [await idleState(node, ids)];
  const trace = [states[0].mem.rss];
  let cycles = 0;
  let failed = 0;
  const errors = {};
  for (const seconds of [SOAK_SECONDS / 2, SOAK_SECONDS / 2]) {
    const timer = setInterval(() => {
      try {
        trace.push(kib(`/proc/${node.pid}/status`, 'VmRSS'));
      } catch {}
    }, (seconds * 1000) / 3);
    const results = await peers.all({ cmd: 'soak', target: address, seconds, holdMs: HOLD_MS });
    clearInterval(timer);
    for (const r of results) {
      cycles += r.cycles;
      failed += r.failures;
      for (const [k, v] of Object.entries(r.errors)) errors[k] = (errors[k] ?? 0) + v;
    }
    states.push(await idleState(node, ids));
    trace.push(states.at(-1).mem.rss);
  }
  console.error(`${node.name}: soak ${cycles} cycles, ${failed} failed dials ${JSON.stringify(errors)}`);
  console.error(`${node.name}: RSS over the soak (KiB): ${trace.join(' → ')}`);
  return { cycles, failed, states, left: states.at(-1).left };
}

async function soakPhase(nodes, peers, table) {
  const r = {};
  for (const node of nodes) r[node.name] = await soakOf(node, peers);
  const o = r.ours;
  const j = r.js;
  const mib = (k) => (k / 1024).toFixed(2);
  const series = (x, f) => x && x.states.map(f).join(' → ');
  const [o0, o1, o2] = o.states;
  table.push([`soak: connect/close cycles in ${SOAK_SECONDS} s`, o.cycles, j?.cycles]);
  table.push(['soak: failed dials', o.failed, j?.failed]);
  table.push(['soak: peers connected at the end', `${o.left.peers} / ${o.left.stats}`, j && `${j.left.peers} / ${j.left.stats}`]);
  table.push(['soak: open fds idle: before → half → end', series(o, (s) => s.fds), series(j, (s) => s.fds)]);
  table.push(['soak: RSS idle: before → half → end (MiB)', series(o, (s) => mib(s.mem.rss)), series(j, (s) => mib(s.mem.rss))]);
  table.push(['soak: RSS growth (MiB)', (o2.mem.rss - o0.mem.rss) / 1024, j && (j.states[2].mem.rss - j.states[0].mem.rss) / 1024]);
  table.push(['soak: RSS growth in the second half (MiB)', (o2.mem.rss - o1.mem.rss) / 1024, j && (j.states[2].mem.rss - j.states[1].mem.rss) / 1024]);
  check(o.left.peers === 0 && o.left.stats === 0, `ours: ${o.left.peers} peers (${o.left.stats} counted) still connected after the soak`);
  check(Math.abs(o2.fds - o0.fds) <= FD_SLACK, `ours: ${o2.fds - o0.fds} file descriptors more after the soak`);
  if (o0.heap && o1.heap && o2.heap) {
    table.push(['soak: malloc heap in use: before → half → end (MiB)', series(o, (s) => mib(s.heap.inUse)), null]);
    table.push(['soak: malloc heap held: before → half → end (MiB)', series(o, (s) => mib(s.heap.held)), null]);
    // The heap decides; RSS growth beside a flat heap is memory malloc
    // keeps for reuse (no outside party can make it give it back).
    const late = o2.heap.inUse - o1.heap.inUse;
    check(late < 512, `ours: heap in use grew by ${late.toFixed(0)} KiB in the soak's second half`);
    verdicts.push(
      `soak: heap in use ${late >= 0 ? '+' : ''}${mib(late)} MiB in the second half ` +
        `(${mib(o2.heap.inUse - o0.heap.inUse)} in all), held by malloc +${mib(o2.heap.held - o0.heap.held)} MiB, ` +
        `RSS +${mib(o2.mem.rss - o0.mem.rss)} MiB` +
        (late < 512 ? ': no leak; RSS growth is memory malloc keeps' : ': the heap keeps growing'),
    );
  } else {
    // Without heap figures: RSS must not keep growing in the second half.
    const late = o2.mem.rss - o1.mem.rss;
    check(late < 0.05 * o0.mem.rss + 1024, `ours: RSS still grew by ${late} KiB in the soak's second half`);
  }
}

// ---- the run ----

function printTable(rows) {
  const fmt = (v) => (v === null || v === undefined ? '-' : typeof v === 'number' ? (Number.isInteger(v) ? String(v) : v.toFixed(2)) : v);
  const ratio = (a, b) => (typeof a === 'number' && typeof b === 'number' && a >= 0 && b > 0 ? (a / b).toFixed(2) : '-');
  const lines = [['', 'ours', 'js', 'ours/js', 'goal'], ...rows.map(([k, a, b, goal]) => [k, fmt(a), fmt(b), ratio(a, b), goal ?? ''])];
  const w = [0, 1, 2, 3, 4].map((i) => Math.max(...lines.map((l) => l[i].length)));
  for (const l of lines) console.log(l.map((c, i) => (i === 0 || i === 4 ? c.padEnd(w[i]) : c.padStart(w[i]))).join('  ').trimEnd());
}

const table = [];
const ours = new Ours();
const js = oursOnly ? null : new Js();
let peers;
try {
  await ours.open();
  if (js) await js.open();
  if (run('startup')) await startupPhase(ours, js, table);
  if (run('memory') || run('soak')) {
    peers = await startPeers();
    const nodes = js ? [ours, js] : [ours];
    if (run('memory')) await memoryPhase(nodes, peers, table);
    if (run('soak')) await soakPhase(nodes, peers, table);
  }
} finally {
  if (peers) await peers.stop();
  if (js) await js.close();
  await ours.close();
}
console.log(`\nnetwork bench: ${PEERS} peers in ${PEER_PROCS} processes, ${STARTS} starts, soak ${SOAK_SECONDS} s`);
printTable(table);
for (const v of verdicts) console.log(v);
for (const f of failures) console.log(`FAILED: ${f}`);
process.exit(failures.length ? 1 : 0);

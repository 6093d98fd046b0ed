// Two headless instances of the real program and a circuit relay v2 server
// (js-libp2p) on loopback: both start their networks with the relay as their
// public relay, one connects to the other by a listen address, both see the
// connection, each gets a relay reservation with its circuit address, and
// both networks stop cleanly.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const bin = process.env.OSTREL_BIN;
const here = dirname(fileURLToPath(import.meta.url));
const modules = join(here, '..', 'interop', 'node_modules');

// The js-libp2p packages live with the interop tests.
async function load(name) {
  const pkg = JSON.parse(readFileSync(join(modules, name, 'package.json'), 'utf8'));
  return import(pathToFileURL(join(modules, name, pkg.exports['.'].import)).href);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, fn, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// One instance of the program in its own temporary folders, with its
// bridge and the events of its WebSocket.
class Instance {
  constructor(name, relays) {
    this.root = mkdtempSync(join(tmpdir(), `ostrel-e2e-relay-${name}-`));
    this.dataDir = join(this.root, 'xdg', 'io.ostrel.desktop', 'profile-e2e');
    this.env = {
      ...process.env,
      HOME: join(this.root, 'home'),
      XDG_DATA_HOME: join(this.root, 'xdg'),
      XDG_CONFIG_HOME: join(this.root, 'config'),
      OSTREL_PROFILE: 'e2e',
      OSTREL_PUBLIC_RELAYS: relays,
      DISPLAY: '',
      WAYLAND_DISPLAY: '',
    };
    delete this.env.OSTREL_DATA_DIR;
    this.events = [];
  }

  async start() {
    this.proc = spawn(bin, ['--headless'], { env: this.env, stdio: ['ignore', 'ignore', 'inherit'] });
    const file = join(this.dataDir, 'bridge.json');
    await until('bridge.json', () => existsSync(file), 20000);
    await sleep(50);
    this.bridge = JSON.parse(readFileSync(file, 'utf8'));
    this.ws = new WebSocket(`${this.bridge.address.replace('http', 'ws')}/ipc/ws?token=${this.bridge.token}`);
    await new Promise((resolve, reject) => {
      this.ws.onopen = resolve;
      this.ws.onerror = reject;
    });
    this.ws.onmessage = (m) => {
      const msg = JSON.parse(m.data);
      if (msg.event === 'ostrel:network') this.events.push(msg.payload);
    };
  }

  async command(name, args = {}) {
    const res = await fetch(`${this.bridge.address}/ipc/${encodeURIComponent(name)}`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${this.bridge.token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
      signal: AbortSignal.timeout(40000),
    });
    const text = await res.text();
    return { status: res.status, value: text ? JSON.parse(text) : null };
  }

  async ok(name, args = {}) {
    const r = await this.command(name, args);
    assert.equal(r.status, 200, `${name}: ${JSON.stringify(r.value)}`);
    return r.value;
  }

  event(pred, what) {
    return until(what, () => this.events.find(pred));
  }

  async stop() {
    if (this.ws) this.ws.close();
    if (this.proc && this.proc.exitCode === null) {
      const exited = new Promise((r) => this.proc.once('exit', r));
      this.proc.kill('SIGTERM');
      // A process that does not end on SIGTERM is killed, and the test fails.
      let hung = false;
      const timer = setTimeout(() => {
        hung = true;
        this.proc.kill('SIGKILL');
      }, 15000);
      await exited;
      clearTimeout(timer);
      assert.equal(hung, false, 'the program did not end on SIGTERM');
    }
    rmSync(this.root, { recursive: true, force: true });
  }
}

let relayNode;
const instances = [];

after(async () => {
  for (const i of instances) await i.stop();
  if (relayNode) await relayNode.stop();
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

  const a = new Instance('a', relayAddr);
  const b = new Instance('b', relayAddr);
  instances.push(a, b);
  await Promise.all([a.start(), b.start()]);

  const ids = [];
  for (const [i, name] of [[a, 'A'], [b, 'B']]) {
    const info = await i.ok('create_identity', { request: { displayName: name, passphrase: `pass ${name}` } });
    ids.push(info.peerId);
    assert.equal(await i.ok('is_network_running'), false);
    assert.equal(await i.ok('start_network'), null);
    assert.equal(await i.ok('is_network_running'), true);
  }
  const [idA, idB] = ids;

  // A dials B at one of B's loopback TCP addresses (listed with B's id).
  const listening = await until('a loopback address of B', async () => {
    const all = await b.ok('get_listening_addresses');
    return all.find((s) => s.startsWith('/ip4/127.0.0.1/tcp/') && !s.includes('p2p-circuit'));
  });
  assert.ok(listening.endsWith(`/p2p/${idB}`), listening);
  assert.equal(await a.ok('connect_to_peer', { multiaddr: listening }), null);
  await a.event((e) => e.type === 'peer_connected' && e.peer_id === idB, 'peer_connected on A');
  await b.event((e) => e.type === 'peer_connected' && e.peer_id === idA, 'peer_connected on B');
  const peersOfA = await until('B among the peers of A', async () => {
    const peers = await a.ok('get_connected_peers');
    return peers.some((p) => p.peerId === idB) && peers;
  });
  assert.ok(peersOfA.find((p) => p.peerId === idB).addresses.length > 0);
  assert.ok((await b.ok('get_connected_peers')).some((p) => p.peerId === idA));

  // Each reserved a slot on the relay when its network started.
  for (const [i, id] of [[a, idA], [b, idB]]) {
    const circuit = `/p2p/${relayId}/p2p-circuit/p2p/${id}`;
    const granted = await i.event((e) => e.type === 'relay_connected', 'relay_connected');
    assert.ok(granted.relay_address.endsWith(circuit), granted.relay_address);
    assert.ok(granted.relay_address.startsWith('/ip4/127.0.0.1/tcp/'), granted.relay_address);
    await i.event((e) => e.type === 'nat_status_changed' && e.status === 'private', 'nat_status_changed');
    const stats = await i.ok('get_network_stats');
    assert.deepEqual(stats.relayAddresses, [granted.relay_address]);
    assert.equal(stats.natStatus, 'private');
    assert.equal(await i.ok('get_nat_status'), 'private');
    // Asking again is answered; the relay is dialled again.
    assert.equal(await i.ok('connect_to_public_relays'), null);
  }

  for (const i of [a, b]) {
    assert.equal(await i.ok('stop_network'), null);
    assert.equal(await i.ok('is_network_running'), false);
  }
});

// Two headless instances of the real program, each in its own network
// namespace, joined by a veth pair and nothing else: once both networks run,
// each finds the other by mDNS and reports it as peer_discovered, at an
// address on the veth subnet. Skips when namespaces cannot be made (needs
// root and ip(8)).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Instance, stopAll, until } from './lib/instance.mjs';

// Unique per run: other tests may make namespaces at the same time. Link
// names stay within the kernel's 15 characters.
const sides = ['a', 'b'].map((s, i) => ({
  ns: `ostrel-e2e-mdns-${process.pid}-${s}`,
  link: `omd${process.pid}${s}`,
  ip: `10.213.7.${i + 1}`,
}));

function ip(...args) {
  const r = spawnSync('ip', args, { encoding: 'utf8' });
  if (r.error) return r.error.code === 'ENOENT' ? 'ip(8) is not installed' : r.error.message;
  return r.status === 0 ? null : (r.stderr || `ip ${args.join(' ')} failed`).trim();
}

let made = [];
function removeNamespaces() {
  for (const ns of made) ip('netns', 'del', ns);
  made = [];
}
// Also when the run ends without the after hook.
process.on('exit', removeNamespaces);

// Two namespaces with lo up and a veth pair between them; answers why not.
function makeNamespaces() {
  if (process.getuid && process.getuid() !== 0) return 'network namespaces need root';
  for (const { ns } of sides) {
    const failed = ip('netns', 'add', ns);
    if (failed) return `cannot create a network namespace: ${failed}`;
    made.push(ns);
  }
  const [a, b] = sides;
  const steps = [['link', 'add', a.link, 'netns', a.ns, 'type', 'veth', 'peer', 'name', b.link, 'netns', b.ns]];
  for (const { ns, link, ip: addr } of sides) {
    const exec = ['netns', 'exec', ns, 'ip'];
    steps.push(
      [...exec, 'link', 'set', 'lo', 'up'],
      [...exec, 'addr', 'add', `${addr}/24`, 'dev', link],
      [...exec, 'link', 'set', link, 'multicast', 'on'],
      [...exec, 'link', 'set', link, 'up'],
    );
  }
  for (const args of steps) {
    const failed = ip(...args);
    if (failed) return `cannot set up the namespaces (ip ${args.join(' ')}): ${failed}`;
  }
  return null;
}

const cannot = makeNamespaces();
if (cannot) removeNamespaces();

// (peer, address) of every "mDNS discovered peer" line in the log files.
function discoveries(logDir) {
  const out = [];
  for (const file of readdirSync(logDir)) {
    for (const line of readFileSync(join(logDir, file), 'utf8').split('\n')) {
      const m = /"mDNS discovered peer: ([^\s"]+) at ([^\s"]+)"/.exec(line);
      if (m) out.push({ peer: m[1], address: m[2] });
    }
  }
  return out;
}

const instances = [];
after(async () => {
  try {
    await stopAll(instances);
  } finally {
    removeNamespaces();
  }
});

test('two instances on one link discover each other by mDNS', { skip: cannot ?? false }, async () => {
  for (const [i, side] of sides.entries()) {
    side.instance = new Instance({
      name: `mdns-${'ab'[i]}`,
      prefix: ['ip', 'netns', 'exec', side.ns],
      env: { OSTREL_PUBLIC_RELAYS: '' },
    });
    instances.push(side.instance);
  }
  await Promise.all(sides.map((s) => s.instance.start()));

  for (const [i, side] of sides.entries()) {
    const name = 'AB'[i];
    const info = await side.instance.call('create_identity', { request: { displayName: name, passphrase: `pass ${name}` } });
    side.peerId = info.peerId;
  }
  // One after the other: the first already listens (and has sent its first
  // query) when the second starts, so each must be found by the other's
  // answers, not only by answers to its own first query.
  for (const side of sides) {
    assert.equal(await side.instance.call('start_network'), null);
    await side.instance.waitForEvent(
      (e) => e.type === 'listening_on' && e.address.startsWith(`/ip4/${side.ip}/tcp/`),
      `listening_on at ${side.ip}`,
    );
  }

  for (const [self, other] of [sides, [...sides].reverse()]) {
    const found = await self.instance.waitForEvent(
      (e) => e.type === 'peer_discovered' && e.peer_id === other.peerId,
      `peer_discovered for ${other.ns} in ${self.ns}`,
    );
    assert.deepEqual(Object.entries(found), [['type', 'peer_discovered'], ['peer_id', other.peerId]]);
    // The event names no address; the log line of each discovery does. At
    // least one is the other's listen address on the veth link.
    const logDir = await self.instance.call('get_log_path');
    const seen = await until(`the discovery of ${other.peerId} in the log of ${self.ns}`, () => {
      const at = discoveries(logDir).filter((d) => d.peer === other.peerId).map((d) => d.address);
      return at.some((a) => a.startsWith(`/ip4/${other.ip}/`)) && at;
    }, 10000);
    const listens = (await other.instance.call('get_listening_addresses')).map((a) => a.replace(/\/p2p\/[^/]+$/, ''));
    for (const address of seen) assert.ok(listens.includes(address), `${address} is not among ${listens}`);
  }

  for (const side of sides) {
    assert.equal(await side.instance.call('stop_network'), null);
    assert.equal(await side.instance.call('is_network_running'), false);
  }
});

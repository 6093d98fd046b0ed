// After a passphrase command the program keeps no copy of the passphrase:
// its whole memory (every readable mapping, as a core image would hold it)
// is read through /proc and searched, over each transport the page uses,
// with the transport's connection left open as the page leaves it.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openSync, readSync, closeSync, readFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { Instance, sleep } from './lib/instance.mjs';

// The mappings of `pid` that can be read, as [start, end) pairs.
function readableMappings(pid) {
  const out = [];
  for (const line of readFileSync(`/proc/${pid}/maps`, 'utf8').split('\n')) {
    const m = /^([0-9a-f]+)-([0-9a-f]+) (\S+)\s+\S+\s+\S+\s+\S+\s*(.*)$/.exec(line);
    if (!m || m[3][0] !== 'r') continue;
    if (m[4] === '[vvar]' || m[4] === '[vsyscall]') continue;
    out.push([parseInt(m[1], 16), parseInt(m[2], 16), m[4]]);
  }
  return out;
}

// Which of `needles` occur in the memory of `pid`, each with the first
// mapping that holds it.
function findInMemory(pid, needles) {
  const fd = openSync(`/proc/${pid}/mem`, 'r');
  const chunk = Buffer.alloc(1 << 20);
  const overlap = Math.max(...needles.map((n) => n.length)) - 1;
  const hits = new Map();
  try {
    for (const [start, end, name] of readableMappings(pid)) {
      // Consecutive chunks overlap by the longest needle's length less one.
      for (let at = start; at < end; at += chunk.length - overlap) {
        const want = Math.min(chunk.length, end - at);
        let n;
        try {
          n = readSync(fd, chunk, 0, want, at);
        } catch {
          break;  // a mapping that cannot be read through /proc
        }
        const seen = chunk.subarray(0, n);
        for (const needle of needles) {
          const text = needle.toString();
          if (!hits.has(text) && seen.indexOf(needle) >= 0) hits.set(text, `${name || 'anonymous'} at 0x${at.toString(16)}`);
        }
        if (n < want || at + want >= end) break;
      }
    }
  } finally {
    closeSync(fd);
  }
  return hits;
}

// findInMemory, again every 100 ms for up to 5 s while any of `secrets` is
// found. An HTTP answer can arrive before the program has dropped the
// request that carried it (it goes once the answer is written): a copy must
// be gone a moment later, not at the very instant the answer comes.
async function findOnceSettled(pid, needles, secrets) {
  const texts = secrets.map((n) => n.toString());
  let found = findInMemory(pid, needles);
  for (let i = 0; i < 50 && texts.some((t) => found.has(t)); ++i) {
    await sleep(100);
    found = findInMemory(pid, needles);
  }
  return found;
}

// Sends one command over the instance's open WebSocket and waits for its
// reply frame; the socket stays open.
let nextId = 1;
function overWebSocket(app, cmd, args) {
  const id = `mem-${nextId++}`;
  const reply = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no reply to ${cmd}`)), 60000);
    const w = {
      check: (msg) => {
        if (msg.id !== id) return;
        app.waiters.splice(app.waiters.indexOf(w), 1);
        clearTimeout(timer);
        resolve(msg);
      },
    };
    app.waiters.push(w);
  });
  app.ws.send(JSON.stringify({ id, cmd, args }));
  return reply;
}

const app = new Instance({ name: 'memory', env: { OSTREL_PUBLIC_RELAYS: '' } });
after(() => app.stop());

test('no passphrase stays in the memory of the program after a passphrase command', async () => {
  await app.start();
  // Made here, so neither the program nor its page can hold it by chance;
  // one long enough for a heap block of its own, one that fits in a string
  // object.
  const long = `words of a passphrase ${randomBytes(12).toString('hex')}`;
  const short = `pw${randomBytes(5).toString('hex')}`;
  await app.call('create_identity', { request: { displayName: 'Memory', passphrase: long } });
  const secrets = [long, short, `${short}x`].map((t) => Buffer.from(t));
  // The scan is not blind: the bridge's token is kept for the whole run.
  const token = Buffer.from(app.bridge.token);
  const found = await findOnceSettled(app.proc.pid, [token, ...secrets], secrets);
  assert.ok(found.has(app.bridge.token), 'the scan finds what the program keeps');
  assert.deepEqual([...found.keys()].filter((k) => k !== app.bridge.token), [], 'after create_identity over HTTP');

  const steps = [
    ['unlock over HTTP', () => app.call('unlock_identity', { passphrase: long })],
    ['unlock over the WebSocket', async () => {
      const r = await overWebSocket(app, 'unlock_identity', { passphrase: long });
      assert.equal(r.ok, true, JSON.stringify(r));
    }],
    ['passphrase change over the WebSocket', async () => {
      const r = await overWebSocket(app, 'change_passphrase', { currentPassphrase: long, newPassphrase: short });
      assert.equal(r.ok, true, JSON.stringify(r));
    }],
    ['wrong passphrase over the WebSocket', async () => {
      const r = await overWebSocket(app, 'unlock_identity', { passphrase: `${short}x` });
      assert.equal(r.ok, false, JSON.stringify(r));
    }],
    ['passphrase change over HTTP', () => app.call('change_passphrase', { currentPassphrase: short, newPassphrase: long })],
  ];
  for (const [what, step] of steps) {
    await app.call('lock_identity');
    await step();
    const left = await findOnceSettled(app.proc.pid, secrets, secrets);
    assert.deepEqual(Object.fromEntries(left), {}, what);
  }
});

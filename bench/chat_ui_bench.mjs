// The chat page in Debian's chromium against the real program, headless,
// one run:
//   thread - a click on a conversation to its first painted bubble, with
//            10,000 messages beside one with 100 (messages sent through the
//            bridge while the network is stopped, so they are stored as sent)
//   scroll - frame times while scrolling back through every page of the
//            10,000, and the page's element count after the first page and
//            after the last (the thread is virtualised: it stays bounded)
//   list   - the route to the first painted chat entry with 1,000 contacts
//            beside 10
// as ratios of medians within the run.
//
//   OSTREL_BIN=build/src/ostrel tests/interop/node_modules/.bin/node bench/chat_ui_bench.mjs [rounds]
import { generateKeyPairSync } from 'node:crypto';

import { Instance } from '../tests/e2e/lib/instance.mjs';
import { launchBrowser } from '../tests/e2e/lib/browser.mjs';
import { befriend } from '../tests/e2e/lib/chat.mjs';

const rounds = Number(process.argv[2] ?? 5);
const PASS = 'bench pass phrase';
const LONG = Number(process.argv[3] ?? 10000);
const SHORT = 100;

const started = [];
async function person(name) {
  const app = new Instance({ name, env: { OSTREL_PUBLIC_RELAYS: '' } });
  started.push(app);
  await app.start();
  const info = await app.call('create_identity', { request: { displayName: name, passphrase: PASS } });
  return { app, info };
}

// A made-up identity: an Ed25519 key, its peer id, and an X25519 key.
const ALPHABET = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz';
function base58(bytes) {
  let n = BigInt(`0x${Buffer.from(bytes).toString('hex')}`);
  let out = '';
  while (n > 0n) {
    out = ALPHABET[Number(n % 58n)] + out;
    n /= 58n;
  }
  for (const b of bytes) {
    if (b !== 0) break;
    out = `1${out}`;
  }
  return out;
}
function stranger(i) {
  const raw = (type) => generateKeyPairSync(type).publicKey.export({ format: 'der', type: 'spki' }).subarray(-32);
  const ed = raw('ed25519');
  // identity multihash of the protobuf public key (type Ed25519, 32 bytes)
  const peerId = base58(Buffer.concat([Buffer.from([0x00, 0x24, 0x08, 0x01, 0x12, 0x20]), ed]));
  return { peerId, publicKey: [...ed], x25519Public: [...raw('x25519')], displayName: `Contact ${String(i).padStart(4, '0')}` };
}

async function addContacts(app, n) {
  for (let i = 0; i < n; i++) {
    const c = stranger(i);
    await app.call('add_contact', c);
    await app.call('grant_permission', { subjectPeerId: c.peerId, capability: 'chat' });
  }
}

async function main() {
  // A's conversations: B with 10,000 messages, C with 100.
  const a = await person('chat-bench-a');
  const b = await person('chat-bench-b');
  const c = await person('chat-bench-c');
  await befriend(a.app, b.info);
  await befriend(a.app, c.info);
  await b.app.stop();
  await c.app.stop();
  const say = async (peer, n) => {
    for (let i = 0; i < n; i++) await a.app.command('send_message', { peerId: peer.peerId, content: `message ${i} to ${peer.displayName}`, contentType: 'text' });
  };
  await say(b.info, LONG);
  await say(c.info, SHORT);

  // The chat lists: 1,000 contacts and 10.
  const big = await person('chat-bench-list-1000');
  await addContacts(big.app, 1000);
  const small = await person('chat-bench-list-10');
  await addContacts(small.app, 10);

  const browser = await launchBrowser();
  const median = (xs) => [...xs].sort((x, y) => x - y)[Math.floor(xs.length / 2)];
  const quantile = (xs, q) => [...xs].sort((x, y) => x - y)[Math.min(xs.length - 1, Math.floor(xs.length * q))];
  const painted = (p) => p.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  const elements = (p) => p.evaluate(() => document.getElementsByTagName('*').length);

  async function freshPage(app) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    await context.addInitScript(() =>
      localStorage.setItem('ostrel-settings', JSON.stringify({ state: { autoStartNetwork: false }, version: 0 })),
    );
    const p = await context.newPage();
    await p.goto(app.bridge.url);
    await p.getByRole('navigation', { name: 'Main' }).waitFor();
    return { p, context };
  }

  const results = { long: [], short: [], list1000: [], list10: [] };
  let scroll = null;
  try {
    for (let r = 0; r < rounds; r++) {
      for (const [key, peer] of [['long', b.info], ['short', c.info]]) {
        const { p, context } = await freshPage(a.app);
        await p.getByTestId('chat-entry').first().waitFor();
        const t = performance.now();
        await p.getByTestId('chat-entry').filter({ hasText: peer.displayName }).click();
        await p.getByTestId('message').first().waitFor();
        await painted(p);
        results[key].push(performance.now() - t);
        await context.close();
      }
      for (const [key, app] of [['list1000', big.app], ['list10', small.app]]) {
        const { p, context } = await freshPage(app);
        const t = performance.now();
        await p.evaluate(() => (location.hash = '#/chat'));
        await p.getByTestId('chat-entry').first().waitFor();
        await painted(p);
        results[key].push(performance.now() - t);
        if (r === 0) results[`${key}Elements`] = await elements(p);
        await context.close();
      }
    }

    // Back through every page of the long conversation, frames recorded.
    const { p, context } = await freshPage(a.app);
    await p.getByTestId('chat-entry').filter({ hasText: b.info.displayName }).click();
    await p.getByTestId('message').first().waitFor();
    await painted(p);
    const firstPage = await elements(p);
    await p.evaluate(() => {
      window.__frames = [];
      let last = performance.now();
      const tick = (now) => {
        window.__frames.push(now - last);
        last = now;
        if (!window.__stop) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    const started = performance.now();
    const oldest = `message 0 to ${b.info.displayName}`;
    for (;;) {
      const done = await p.evaluate((text) => {
        const log = document.querySelector('[role=log][aria-label=Messages]');
        log.scrollTop = 0;
        return [...log.querySelectorAll('[data-testid=message]')].some((m) => m.textContent.includes(text));
      }, oldest);
      if (done) break;
      if (performance.now() - started > 600000) throw new Error('the oldest message never showed');
      await painted(p);
    }
    const frames = await p.evaluate(() => {
      window.__stop = true;
      return window.__frames.slice(1);
    });
    scroll = { ms: performance.now() - started, frames, firstPage, lastPage: await elements(p) };
    await context.close();
  } finally {
    await browser.close();
  }

  const ratio = (name, mine, base, baseName) =>
    `${name.padEnd(52)} ${median(mine).toFixed(1).padStart(8)} ms   x${(median(mine) / median(base)).toFixed(2)} of ${median(base).toFixed(1)} ms ${baseName}`;
  console.log(`rounds: ${rounds}`);
  console.log(ratio(`thread, ${LONG} messages: click to first bubble`, results.long, results.short, `with ${SHORT}`));
  console.log(ratio('chat list, 1,000 contacts: route to first entry', results.list1000, results.list10, 'with 10'));
  console.log(`chat list elements: ${results.list1000Elements} with 1,000 contacts, ${results.list10Elements} with 10`);
  console.log(
    `scroll back through ${LONG} messages: ${(scroll.ms / 1000).toFixed(1)} s, frames median ${median(scroll.frames).toFixed(1)} ms, ` +
      `p95 ${quantile(scroll.frames, 0.95).toFixed(1)} ms, longest ${Math.max(...scroll.frames).toFixed(1)} ms over ${scroll.frames.length} frames`,
  );
  console.log(`thread elements: ${scroll.firstPage} after the first page, ${scroll.lastPage} after all ${LONG / 100} pages`);
}

// Every instance ends, whatever fails.
try {
  await main();
} catch (err) {
  console.error(err);
  process.exitCode = 1;
} finally {
  await Promise.allSettled(started.map((app) => app.stop()));
}

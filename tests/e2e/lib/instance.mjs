// Drives instances of the real program, headless, over their loopback
// bridge: commands over HTTP, events over the bridge's WebSocket.
//
//   const a = new Instance({ name: 'a', env: { OSTREL_PUBLIC_RELAYS: '' } });
//   await a.start();
//   const info = await a.call('create_identity', { request: { ... } });
//   const e = await a.waitForEvent((p) => p.type === 'peer_connected', 'a connection');
//   await a.stop();
//
// With a command prefix (for example ['ip', 'netns', 'exec', ns]) the program
// runs under that prefix. Its bridge listens on the loopback of wherever the
// prefix put it, so it is then reached through a small forwarder started
// under the same prefix, which listens on a Unix socket in the instance's
// folder (the file system is shared across network namespaces).
//
// How tests wait: for the event (waitForEvent) or the command answer (until)
// the next assertion is about, never a fixed sleep; two instances start,
// connect and identify each other in any order on a loaded machine. The
// time limits are safety nets for a hang, not the mend for a flaky test.
//
// Needs Node 20.18 or later and the packages of tests/interop (undici for
// HTTP and WebSocket, the js-libp2p packages for load()).
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { createInterface } from 'node:readline';

const here = dirname(fileURLToPath(import.meta.url));
const modules = join(here, '..', '..', 'interop', 'node_modules');

// The program under test.
export const bin = process.env.OSTREL_BIN;

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls fn every 100 ms until it yields a truthy value, which is returned.
export async function until(what, fn, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// Imports a package installed with the interop tests (ESM or CommonJS).
export async function load(name) {
  const dir = join(modules, name);
  const pkg = JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8'));
  const root = pkg.exports?.['.'];
  const entry = (typeof root === 'string' ? root : root?.import ?? root?.default) ?? pkg.main ?? 'index.js';
  return import(pathToFileURL(join(dir, entry)).href);
}

// A command answered with a status other than 200.
export class CommandError extends Error {
  constructor(name, status, value) {
    super(`${name} answered ${status}: ${JSON.stringify(value)}`);
    this.status = status;
    this.value = value;
  }
}

// Waits for a child process to exit; SIGKILL after ms. Resolves to true if it
// exited by itself (or on the signal sent before), false if it was killed.
function ended(proc, ms) {
  if (proc.exitCode !== null || proc.signalCode !== null) return Promise.resolve(true);
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      proc.kill('SIGKILL');
      resolve(false);
    }, ms);
    proc.once('exit', () => {
      clearTimeout(timer);
      resolve(true);
    });
  });
}

// The modification time of a file in ms, null when there is none.
function mtimeOf(file) {
  try {
    return statSync(file).mtimeMs;
  } catch {
    return null;
  }
}

// One instance of the program in its own temporary folders.
export class Instance {
  // name: part of the folder name; env: added to (or, as undefined, removed
  // from) the program's environment; prefix: command words put before the
  // program; args: the program's arguments.
  constructor({ name = 'instance', env = {}, prefix = [], args = ['--headless'] } = {}) {
    this.name = name;
    this.prefix = prefix;
    this.args = args;
    this.root = mkdtempSync(join(tmpdir(), `ostrel-e2e-${name}-`));
    this.env = {
      ...process.env,
      HOME: join(this.root, 'home'),
      XDG_DATA_HOME: join(this.root, 'xdg'),
      XDG_CONFIG_HOME: join(this.root, 'config'),
      OSTREL_PROFILE: 'e2e',
      DISPLAY: '',
      WAYLAND_DISPLAY: '',
      OSTREL_DATA_DIR: undefined,
      ...env,
    };
    for (const k of Object.keys(this.env)) if (this.env[k] === undefined) delete this.env[k];
    // Every event of the bridge, as { event, payload }, in arrival order.
    this.events = [];
    this.waiters = [];
  }

  // The data folder of the program (holds bridge.json and the database).
  get dataDir() {
    if (this.env.OSTREL_DATA_DIR) return this.env.OSTREL_DATA_DIR;
    const appDir = join(this.env.XDG_DATA_HOME, 'io.ostrel.desktop');
    return this.env.OSTREL_PROFILE ? join(appDir, `profile-${this.env.OSTREL_PROFILE}`) : appDir;
  }

  // The payloads of the "ostrel:network" events so far.
  get networkEvents() {
    return this.events.filter((e) => e.event === 'ostrel:network').map((e) => e.payload);
  }

  // Starts the program, waits for its bridge and opens the event socket. A
  // bridge.json of an earlier run stays (it keeps the data folder's token):
  // the new run's is the one written after the start.
  async start() {
    this.undici = await load('undici');
    const file = join(this.dataDir, 'bridge.json');
    const prior = mtimeOf(file);
    const [cmd, ...rest] = [...this.prefix, bin, ...this.args];
    this.proc = spawn(cmd, rest, { env: this.env, stdio: ['ignore', 'ignore', 'inherit'] });
    const exited = new Promise((_, reject) => {
      this.proc.once('exit', (code, signal) => reject(new Error(`${this.name} ended early (${code ?? signal})`)));
    });
    exited.catch(() => {});
    const written = () => {
      const m = mtimeOf(file);
      return m !== null && (prior === null || m > prior);
    };
    await Promise.race([exited, until('bridge.json', written, 20000)]);
    // Written as a whole (renamed into place).
    this.bridge = JSON.parse(readFileSync(file, 'utf8'));
    if (this.prefix.length > 0) await this.startForwarder();
    await this.openEvents();
  }

  // Follows the program through a restart it was asked for: the process
  // stays, and the new run writes its bridge file into the data folder of
  // `profile` (null: the default data folder). Events start afresh. A
  // restart keeps the address and the token, so the new run is told by its
  // file: one written after `since` (a Date.now() taken before the restart
  // was asked for), else one newer than the file there now, else (no file
  // yet) the first to appear.
  async followRestart(profile = this.env.OSTREL_PROFILE, { since } = {}) {
    if (this.ws) this.ws.close();
    if (profile) this.env.OSTREL_PROFILE = profile;
    else delete this.env.OSTREL_PROFILE;
    const file = join(this.dataDir, 'bridge.json');
    // A file there now is the old run's or one left by an earlier run: only
    // a newer one counts.
    let prior = null;
    try {
      prior = statSync(file).mtimeMs;
    } catch {}
    const fresh = (mtime) => (since ? mtime >= since : prior === null || mtime > prior);
    this.bridge = await until('the bridge of the restarted program', () => {
      if (this.proc.exitCode !== null || this.proc.signalCode !== null) throw new Error(`${this.name} ended`);
      try {
        const mtime = statSync(file).mtimeMs;
        const b = JSON.parse(readFileSync(file, 'utf8'));
        return fresh(mtime) ? b : null;
      } catch {
        return null;
      }
    }, 30000);
    this.events = [];
    await this.openEvents();
  }

  // Opens the bridge's event socket.
  async openEvents() {
    this.ws = new this.undici.WebSocket(
      `${this.bridge.address.replace('http', 'ws')}/ipc/ws?token=${this.bridge.token}`,
      this.dispatcher ? { dispatcher: this.dispatcher } : undefined,
    );
    await new Promise((resolve, reject) => {
      this.ws.onopen = resolve;
      this.ws.onerror = (e) => reject(e.error ?? new Error('the event socket did not open'));
    });
    this.ws.onerror = null;
    this.ws.onmessage = (m) => {
      const msg = JSON.parse(m.data);
      this.events.push(msg);
      for (const w of [...this.waiters]) w.check(msg, this.events.length - 1);
    };
  }

  async startForwarder() {
    const port = new URL(this.bridge.address).port;
    this.socketPath = join(this.root, 'bridge.sock');
    const [cmd, ...rest] = [...this.prefix, process.execPath, join(here, 'forward.mjs'), this.socketPath, port];
    this.forwarder = spawn(cmd, rest, { stdio: ['ignore', 'pipe', 'inherit'] });
    const lines = createInterface({ input: this.forwarder.stdout });
    await new Promise((resolve, reject) => {
      lines.once('line', resolve);
      this.forwarder.once('exit', (code) => reject(new Error(`the bridge forwarder ended (${code})`)));
    });
    this.dispatcher = new this.undici.Agent({ connect: { socketPath: this.socketPath } });
  }

  // Runs a command; answers { status, value } whatever the status. undici's
  // request rather than fetch: fetch and a timeout signal per call cost about
  // half a millisecond more per command, which the benchmarks would count.
  async command(name, args = {}) {
    const res = await this.undici.request(`${this.bridge.address}/ipc/${encodeURIComponent(name)}`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${this.bridge.token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
      headersTimeout: 40000,
      bodyTimeout: 40000,
      dispatcher: this.dispatcher,
    });
    const text = await res.body.text();
    return { status: res.statusCode, value: text ? JSON.parse(text) : null };
  }

  // Runs a command and answers its value; throws CommandError unless 200.
  async call(name, args = {}) {
    const r = await this.command(name, args);
    if (r.status !== 200) throw new CommandError(name, r.status, r.value);
    return r.value;
  }

  // Waits for an event whose payload satisfies pred, on channel, at index
  // `from` of this.events or later; answers the payload. Events that came
  // before the call count too.
  waitForEvent(pred, what = 'an event', { channel = 'ostrel:network', from = 0, ms = 30000 } = {}) {
    const matches = (msg, i) => i >= from && msg.event === channel && pred(msg.payload);
    const i = this.events.findIndex(matches);
    if (i >= 0) return Promise.resolve(this.events[i].payload);
    return new Promise((resolve, reject) => {
      const w = {
        check: (msg, index) => {
          if (!matches(msg, index)) return;
          this.waiters.splice(this.waiters.indexOf(w), 1);
          clearTimeout(timer);
          resolve(msg.payload);
        },
      };
      const timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        reject(new Error(`${this.name}: timed out waiting for ${what}`));
      }, ms);
      this.waiters.push(w);
    });
  }

  // Ends the program with SIGTERM and removes its folders (kept, to read its
  // log, when KEEP_E2E is set). Throws if the program had to be killed
  // because it did not end within 15 s.
  async stop() {
    const clean = await this.end();
    if (!process.env.KEEP_E2E) rmSync(this.root, { recursive: true, force: true });
    if (!clean) throw new Error(`${this.name}: the program did not end on SIGTERM`);
  }

  // Kills the program at once (SIGKILL), as a crash or a power cut of the
  // process would, and keeps its folders for start().
  async crash() {
    if (this.ws) this.ws.close();
    if (this.proc && this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill('SIGKILL');
      await ended(this.proc, 15000);
    }
    this.ws = this.proc = undefined;
  }

  // Ends the program with SIGTERM (killing it after 15 s) and keeps its
  // folders, so start() can run it again on the same data; answers whether
  // it ended by itself.
  async end() {
    if (this.ws) this.ws.close();
    let clean = true;
    if (this.proc) {
      if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill('SIGTERM');
      clean = await ended(this.proc, 15000);
    }
    if (this.forwarder) {
      this.forwarder.kill('SIGTERM');
      await ended(this.forwarder, 5000);
    }
    if (this.dispatcher) await this.dispatcher.destroy();
    this.ws = this.proc = this.forwarder = this.dispatcher = undefined;
    return clean;
  }
}

// Stops every instance, even when one fails to stop; then throws the first
// failure.
export async function stopAll(instances) {
  const results = await Promise.allSettled(instances.map((i) => i.stop()));
  const failed = results.find((r) => r.status === 'rejected');
  if (failed) throw failed.reason;
}

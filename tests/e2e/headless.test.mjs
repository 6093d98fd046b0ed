// Starts the real program headless in a temporary data folder and drives it
// over its loopback bridge, as a script or the browser page would.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, existsSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import http from 'node:http';

const bin = process.env.OSTREL_BIN;
const root = mkdtempSync(join(tmpdir(), 'ostrel-e2e-'));
const env = {
  ...process.env,
  HOME: join(root, 'home'),
  XDG_DATA_HOME: join(root, 'xdg'),
  XDG_CONFIG_HOME: join(root, 'config'),
  OSTREL_DATA_DIR: join(root, 'data'),
  DISPLAY: '',
  WAYLAND_DISPLAY: '',
};
let proc;
let bridge;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(check, what, ms = 20000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const v = check();
    if (v) return v;
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what}`);
}

async function command(name, args = {}, token = bridge.token) {
  const res = await fetch(`${bridge.address}/ipc/${encodeURIComponent(name)}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  const text = await res.text();
  return { status: res.status, value: text ? JSON.parse(text) : null };
}

// A raw request, for headers fetch will not send as given.
function rawRequest(path, headers) {
  const url = new URL(bridge.address);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: url.port, path, method: 'POST', headers }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
    req.end('{}');
  });
}

before(async () => {
  proc = spawn(bin, ['--headless'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  let stdout = '';
  proc.stdout.on('data', (d) => (stdout += d));
  const file = join(root, 'data', 'bridge.json');
  await waitFor(() => existsSync(file), 'bridge.json');
  bridge = JSON.parse(readFileSync(file, 'utf8'));
  assert.equal(statSync(file).mode & 0o777, 0o600);
  await waitFor(() => stdout.includes(bridge.url), 'the page address on stdout');
});

after(async () => {
  if (proc && proc.exitCode === null) {
    proc.kill('SIGTERM');
    await new Promise((r) => proc.once('exit', r));
  }
  rmSync(root, { recursive: true, force: true });
});

test('a command answers over HTTP with the token', async () => {
  const r = await command('get_log_path');
  assert.equal(r.status, 200);
  assert.equal(r.value, join(root, 'xdg', 'io.ostrel.desktop', 'logs'));
});

test('a wrong token, a wrong Host or a foreign Origin is refused', async () => {
  assert.equal((await command('get_log_path', {}, 'f'.repeat(64))).status, 401);
  const port = new URL(bridge.address).port;
  const auth = { Authorization: `Bearer ${bridge.token}` };
  assert.equal(await rawRequest('/ipc/get_log_path', { ...auth, Host: `attacker.example:${port}` }), 403);
  assert.equal(await rawRequest('/ipc/get_log_path', { ...auth, Host: `127.0.0.1:${port}`, Origin: 'http://attacker.example' }), 403);
  assert.equal(await rawRequest('/ipc/get_log_path', { ...auth, Host: `127.0.0.1:${port}` }), 200);
});

test('rejections reach the caller as their values', async () => {
  assert.deepEqual(await command('delete_wall_post'), { status: 400, value: 'Command delete_wall_post not found' });
  const missing = await command('save_to_downloads', { filename: 'x' });
  assert.equal(missing.value,
    'invalid args `content` for command `save_to_downloads`: command save_to_downloads missing required key content');
  const acl = await command('plugin:opener|open_path', { path: '/' });
  assert.equal(acl.value, 'Command plugin:opener|open_path not allowed by ACL');
});

test('save_to_downloads writes into the Downloads folder only', async () => {
  const r = await command('save_to_downloads', { filename: '../../relay.yaml', content: 'a: 1\n' });
  assert.equal(r.status, 200);
  assert.equal(r.value, join(root, 'home', 'Downloads', 'relay.yaml'));
  assert.equal(readFileSync(r.value, 'utf8'), 'a: 1\n');
});

test('export_logs returns the redacted export', async () => {
  const r = await command('export_logs');
  assert.equal(r.status, 200);
  assert.match(r.value, /^=== Ostrel Log Export ===\nExport Time: .* UTC\nOS: linux\n/);
  assert.match(r.value, /Application setup complete/);
});

test('the page shell is served with its policy, also for routes', async () => {
  for (const path of ['/', '/chat']) {
    const res = await fetch(`${bridge.address}${path}`);
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'text/html');
    assert.match(res.headers.get('content-security-policy'), /script-src 'self' 'sha256-/);
    assert.equal(res.headers.get('access-control-allow-origin'), null);
    assert.match(await res.text(), /<div id="root"><\/div>/);
  }
});

test('the WebSocket carries commands for the page', async () => {
  const ws = new WebSocket(`${bridge.address.replace('http', 'ws')}/ipc/ws?token=${bridge.token}`);
  await new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = reject;
  });
  const reply = new Promise((resolve) => (ws.onmessage = (m) => resolve(JSON.parse(m.data))));
  ws.send(JSON.stringify({ id: 1, cmd: 'get_log_path', args: {} }));
  assert.deepEqual(await reply, { id: 1, ok: true, value: join(root, 'xdg', 'io.ostrel.desktop', 'logs') });
  ws.close();
});

test('a second launch hands over to the running instance and exits', () => {
  const second = spawnSync(bin, ['--headless', 'ostrel://add-friend/abc'], { env, timeout: 20000 });
  assert.equal(second.status, 0);
  assert.equal(proc.exitCode, null);
});

test('the command line: --help and --version answer, a mistake exits 2, and neither starts anything', async () => {
  const version = (await command('plugin:app|version')).value;
  // Beside the running instance (same data folder): nothing is handed over.
  const help = spawnSync(bin, ['--help'], { env, timeout: 20000, encoding: 'utf8' });
  assert.equal(help.status, 0);
  assert.match(help.stdout, /^Usage: ostrel \[--headless \[--port N\]\] \[ostrel:\/\/link\]\n/);
  const fresh = join(root, 'cli');
  const freshEnv = { ...env, HOME: join(fresh, 'home'), XDG_DATA_HOME: join(fresh, 'xdg'), OSTREL_DATA_DIR: join(fresh, 'data') };
  const cases = [
    [['--version'], 0, `ostrel ${version}\n`, ''],
    [['--headless', '--help', '--bogus'], 0, /^Usage: ostrel/, ''],
    [['--headless', '--bogus'], 2, '', /^ostrel: unknown option: "--bogus"\nUsage: ostrel/],
    [['--headless', '--port'], 2, '', /^ostrel: option --port needs a value\nUsage: ostrel/],
    [['--headless', '--port', 'eighty'], 2, '', /^ostrel: invalid --port value: "eighty"\nUsage: ostrel/],
  ];
  for (const [args, status, stdout, stderr] of cases) {
    const r = spawnSync(bin, args, { env: freshEnv, timeout: 20000, encoding: 'utf8' });
    assert.equal(r.status, status, args.join(' '));
    if (typeof stdout === 'string') assert.equal(r.stdout, stdout, args.join(' '));
    else assert.match(r.stdout, stdout, args.join(' '));
    if (typeof stderr === 'string') assert.equal(r.stderr, stderr, args.join(' '));
    else assert.match(r.stderr, stderr, args.join(' '));
  }
  // No data folder, log folder or socket was made.
  assert.equal(existsSync(fresh), false);
  assert.equal(proc.exitCode, null);
});

test('an identity is created and read back', async () => {
  const created = await command('create_identity', {
    request: { displayName: 'Ada', passphrase: 'correct horse battery staple' },
  });
  assert.equal(created.status, 200, JSON.stringify(created.value));
  const info = await command('get_identity_info');
  assert.equal(info.status, 200);
  assert.equal(info.value.displayName, 'Ada');
  assert.equal(info.value.peerId, created.value.peerId);
});

test('SIGTERM ends the program cleanly; the next start keeps the address and the token', async () => {
  proc.kill('SIGTERM');
  const code = await new Promise((r) => proc.once('exit', r));
  assert.equal(code, 0);

  const file = join(root, 'data', 'bridge.json');
  const before = statSync(file).mtimeMs;
  proc = spawn(bin, ['--headless'], { env, stdio: 'ignore' });
  await waitFor(() => statSync(file).mtimeMs > before, 'the new bridge.json');
  const again = JSON.parse(readFileSync(file, 'utf8'));
  assert.deepEqual(again, bridge);
  assert.equal(statSync(file).mode & 0o777, 0o600);
  assert.equal((await command('get_identity_info')).value.displayName, 'Ada');
  proc.kill('SIGTERM');
  assert.equal(await new Promise((r) => proc.once('exit', r)), 0);
});

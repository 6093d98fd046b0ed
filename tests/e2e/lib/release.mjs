// A release server on loopback for the updater: a key made for the test, a
// package signed with it the way the updater checks (minisign, BLAKE2b-512
// prehash), and a manifest the test can change between requests.
import { createServer } from 'node:http';
import { createHash, generateKeyPairSync, randomBytes, sign } from 'node:crypto';

const b64 = (b) => Buffer.from(b).toString('base64');

export function makeSigningKey() {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const keyId = randomBytes(8);
  const rawPublic = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
  return {
    privateKey,
    keyId,
    // OSTREL_UPDATE_PUBKEY's text.
    pubkeyText: `untrusted comment: test key\n${b64(Buffer.concat([Buffer.from('Ed'), keyId, rawPublic]))}\n`,
  };
}

// A minisign signature of `data`, Base64 of its text as the manifest carries it.
export function minisign(data, key, privateKey = key.privateKey) {
  const sig = sign(null, createHash('blake2b512').update(data).digest(), privateKey);
  const trusted = 'timestamp:1 file:ostrel-1.4.0.tar.gz';
  const global = sign(null, Buffer.concat([sig, Buffer.from(trusted)]), privateKey);
  const text = `untrusted comment: signature\n${b64(Buffer.concat([Buffer.from('ED'), key.keyId, sig]))}\n` +
    `trusted comment: ${trusted}\n${b64(global)}\n`;
  return b64(text);
}

// Serves /latest.json (`server.manifest`) and /pkg/ostrel-1.4.0.tar.gz
// (`server.package`). With `server.hold` set to a promise, the package's
// first half is sent, then the rest once that promise settles.
export async function startReleaseServer(key, packageBytes = randomBytes(300 * 1024)) {
  const state = { manifest: '', package: packageBytes, hold: null, packageBytes, key };
  const server = createServer(async (req, res) => {
    if (req.url === '/latest.json') return res.end(state.manifest);
    if (req.url === '/pkg/ostrel-1.4.0.tar.gz') {
      const body = state.package;
      if (!state.hold) return res.end(body);
      res.setHeader('Content-Length', body.length);
      res.write(body.subarray(0, body.length >> 1));
      await state.hold;
      return res.end(body.subarray(body.length >> 1));
    }
    res.statusCode = 404;
    res.end();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  state.base = `http://127.0.0.1:${server.address().port}`;
  state.server = server;
  // The manifest of version 1.4.0 signed with `key`; `extra` replaces fields.
  state.release = (extra = {}) =>
    JSON.stringify({
      version: '1.4.0', notes: 'Faster sync', pub_date: '2026-12-01T00:00:00Z',
      platforms: { 'linux-x86_64': { url: `${state.base}/pkg/ostrel-1.4.0.tar.gz`, signature: minisign(packageBytes, key) } },
      ...extra,
    });
  state.close = () => new Promise((r) => server.close(r));
  return state;
}

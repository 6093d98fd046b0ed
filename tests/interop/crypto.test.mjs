// Our peer ids, Ed25519 signatures, key blobs, conversation keys and message
// encryption against independent implementations: @libp2p/crypto and
// @libp2p/peer-id for keys and ids, node's crypto and hash-wasm's argon2id
// for the rest. The C++ side is tests/interop/tools/crypto_tool.
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import assert from 'node:assert/strict'
import crypto from 'node:crypto'
import { generateKeyPairFromSeed, publicKeyFromRaw } from '@libp2p/crypto/keys'
import { peerIdFromPrivateKey, peerIdFromString } from '@libp2p/peer-id'
import { argon2id } from 'hash-wasm'

const bin = `${process.env.OSTREL_BINARY_DIR ?? '../../build'}/tests/interop/crypto_tool`
const child = spawn(bin, [], { stdio: ['pipe', 'pipe', 'inherit'] })
const pending = []
createInterface({ input: child.stdout }).on('line', (line) => pending.shift()(line))
const ask = (...words) => new Promise((resolve) => {
  pending.push(resolve)
  child.stdin.write(words.join(' ') + '\n')
})

const hex = (b) => Buffer.from(b).toString('hex')
const unhex = (s) => new Uint8Array(Buffer.from(s, 'hex'))
const seeds = [new Uint8Array(32), new Uint8Array(32).fill(1), ...Array.from({ length: 6 }, () => crypto.randomBytes(32))]

// Peer ids from the same seeds.
for (const seed of seeds) {
  const key = await generateKeyPairFromSeed('Ed25519', seed)
  const theirs = peerIdFromPrivateKey(key).toString()
  assert.equal(await ask('peer-id', hex(seed)), theirs)
  assert.equal(await ask('public-key', hex(seed)), hex(key.publicKey.raw))
  assert.equal(peerIdFromString(theirs).toString(), theirs)
}

// Signatures both ways: ours verify in js, theirs verify here; tampering fails on both sides.
for (const seed of seeds) {
  const key = await generateKeyPairFromSeed('Ed25519', seed)
  const msg = crypto.randomBytes(1 + seed[0] % 200)
  const ours = unhex(await ask('sign', hex(seed), hex(msg)))
  const theirs = await key.sign(msg)
  assert.equal(hex(ours), hex(theirs), 'Ed25519 is deterministic')
  assert.equal(await key.publicKey.verify(msg, ours), true)
  assert.equal(await ask('verify', hex(key.publicKey.raw), hex(msg), hex(theirs)), 'true')
  const bad = Uint8Array.from(theirs)
  bad[10] ^= 1
  assert.equal(await ask('verify', hex(key.publicKey.raw), hex(msg), hex(bad)), 'false')
  assert.equal(await publicKeyFromRaw(key.publicKey.raw).verify(msg, bad), false)
}

// The canonical bytes of the worked example, and a record signature js accepts over them.
const listBoards = 'a2717265717565737465725f706565725f69646270316974696d657374616d701a6553f100'
assert.equal(await ask('encode-list-boards', 'p1', '1700000000'), listBoards)
{
  const key = await generateKeyPairFromSeed('Ed25519', seeds[2])
  const sig = unhex(await ask('sign-list-boards', hex(seeds[2]), 'p1', '1700000000'))
  assert.equal(await key.publicKey.verify(unhex(listBoards), sig), true)
}

// Key blob: Argon2id + AES-256-GCM computed independently from the same salt and nonce.
const argon = (pass, salt) => argon2id({
  password: pass, salt, parallelism: 1, iterations: 2, memorySize: 19456, hashLength: 32, outputType: 'binary',
})
for (const pass of ['correct horse battery staple', 'päss:wörd', ' ']) {
  const ed = crypto.randomBytes(32)
  const x = crypto.randomBytes(32)
  const salt = crypto.randomBytes(16)
  const nonce = crypto.randomBytes(12)
  const saltText = salt.toString('base64').replace(/=+$/, '')
  const json = JSON.stringify({ ed25519_private: Array.from(ed), x25519_private: Array.from(x) })
  const key = await argon(Buffer.from(pass, 'utf8'), salt)
  const cipher = crypto.createCipheriv('aes-256-gcm', key, nonce)
  const sealed = Buffer.concat([cipher.update(json, 'utf8'), cipher.final(), cipher.getAuthTag()])
  const expected = Buffer.concat([Buffer.from([saltText.length]), Buffer.from(saltText), nonce, sealed])
  const passHex = hex(Buffer.from(pass, 'utf8')) || '-'
  assert.equal(await ask('keyblob', hex(ed), hex(x), passHex, hex(salt), hex(nonce)), hex(expected))
  assert.equal(await ask('open-keyblob', hex(expected), passHex), `${hex(ed)} ${hex(x)}`)
}

// Conversation key and message encryption: X25519 + HKDF + AES-GCM in node.
const x25519Private = (secret) => crypto.createPrivateKey({
  key: Buffer.concat([Buffer.from('302e020100300506032b656e04220420', 'hex'), secret]), format: 'der', type: 'pkcs8',
})
const x25519Public = (pub) => crypto.createPublicKey({
  key: Buffer.concat([Buffer.from('302a300506032b656e032100', 'hex'), pub]), format: 'der', type: 'spki',
})
{
  const a = crypto.randomBytes(32)
  const b = crypto.randomBytes(32)
  const bPub = crypto.createPublicKey(x25519Private(b)).export({ format: 'der', type: 'spki' }).subarray(12)
  const shared = crypto.diffieHellman({ privateKey: x25519Private(a), publicKey: x25519Public(bPub) })
  const [lower, higher] = ['12D3KooWzzz', '12D3KooWAAA'].sort()
  const convId = crypto.createHash('sha256').update(`${lower}:${higher}`).digest('hex')
  const salt = `ostrel:v1:conv:${convId}:${lower}:${higher}`
  const key = Buffer.from(crypto.hkdfSync('sha256', shared, Buffer.from(salt), Buffer.from('conversation-key'), 32))
  assert.equal(await ask('conv-key', hex(a), hex(bPub), convId, higher, lower), hex(key))
  for (const [sender, recipient, tag] of [[lower, higher, 0], [higher, lower, 1]]) {
    const counter = 258n
    const nonce = Buffer.alloc(12)
    nonce[3] = tag
    nonce.writeBigUInt64BE(counter, 4)
    const cipher = crypto.createCipheriv('aes-256-gcm', key, nonce)
    const plain = Buffer.from('hello, conversation')
    const sealed = Buffer.concat([cipher.update(plain), cipher.final(), cipher.getAuthTag()])
    assert.equal(await ask('encrypt', hex(key), counter.toString(), sender, recipient, hex(plain)), hex(sealed))
  }
}

child.stdin.end()
console.log('crypto interop: ok')

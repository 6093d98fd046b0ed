// yamux against js-libp2p's yamux over TCP + Noise: flow control over many
// window rounds both ways, a stream reset mid-transfer that leaves the
// connection working, and more short-lived streams than the 512-stream limit
// (closed streams must stop counting). The C++ side is
// netstack/tools/netstack_peer, which serves and opens "/echo/1.0.0" streams.
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import assert from 'node:assert/strict'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromString } from '@libp2p/peer-id'

const ECHO = '/echo/1.0.0'
const MiB = 1024 * 1024
const bin = `${process.env.OSTREL_BINARY_DIR ?? '../../build'}/netstack/netstack_peer`

// --- the C++ peer: JSON events out, commands in ---
const child = spawn(bin, [], { stdio: ['pipe', 'pipe', 'inherit'] })
const events = []
const waiters = []
createInterface({ input: child.stdout }).on('line', (line) => {
  const e = JSON.parse(line)
  events.push(e)
  for (const w of [...waiters]) if (w.pred(e)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(e) }
})
function waitEvent (pred, what, ms = 30000) {
  const found = events.find(pred)
  if (found) { events.splice(events.indexOf(found), 1); return Promise.resolve(found) }
  return new Promise((resolve, reject) => {
    const w = { pred, resolve: (e) => { clearTimeout(t); events.splice(events.indexOf(e), 1); resolve(e) } }
    const t = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms)
    waiters.push(w)
  })
}
const send = (cmd) => child.stdin.write(cmd + '\n')

// --- the js peer ---
async function echoHandler (stream) {
  for await (const chunk of stream) {
    const bytes = chunk.subarray ? chunk.subarray() : chunk
    if (!stream.send(bytes)) await stream.onDrain()
  }
  await stream.close()
}
const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  connectionManager: { maxConnections: 1000, inboundConnectionThreshold: 1000, maxIncomingPendingConnections: 1000 }
})
await node.handle(ECHO, echoHandler, { maxInboundStreams: 1024, maxOutboundStreams: 1024 })

const pattern = (size, seed) => new Uint8Array(size).map((_, i) => (i * 31 + seed) & 0xff)

async function readAll (stream) {
  const parts = []
  let n = 0
  for await (const chunk of stream) { const b = chunk.subarray ? chunk.subarray() : chunk; parts.push(b); n += b.length }
  return Buffer.concat(parts, n)
}

async function jsEcho (peer, size, seed = 7) {
  const stream = await node.dialProtocol(peer, ECHO, { maxOutboundStreams: 1024 })
  const data = pattern(size, seed)
  const reading = readAll(stream)
  for (let off = 0; off < size; off += 64 * 1024) {
    if (!stream.send(data.subarray(off, off + 64 * 1024))) await stream.onDrain()
  }
  await stream.close()
  const back = await reading
  assert.equal(back.length, size, 'echo length differs')
  assert.equal(Buffer.compare(back, Buffer.from(data)), 0, 'echo differs')
}

let failed = false
async function step (name, fn) {
  try { await fn(); console.log(`ok - ${name}`) } catch (e) { failed = true; console.log(`not ok - ${name}: ${e.stack}`) }
}

try {
  const ours = await waitEvent(e => e.event === 'listening', 'listening')
  const ourId = peerIdFromString(ours.peer)
  await node.dial(multiaddr(`${ours.addrs[0]}/p2p/${ours.peer}`))
  await waitEvent(e => e.event === 'connected' && e.peer === node.peerId.toString(), 'inbound connection')
  const connection = () => {
    const conns = node.getConnections(ourId)
    assert.equal(conns.length, 1, 'one connection expected')
    return conns[0]
  }
  const first = connection().id

  await step('one 32 MiB echo stream from js (many window rounds both ways)', async () => {
    await jsEcho(ourId, 32 * MiB)
  })

  await step('one 32 MiB echo stream from us', async () => {
    send(`echo ${node.peerId} 1 ${32 * MiB}`)
    const done = await waitEvent(e => e.event === 'echo_done', 'echo_done', 60000)
    assert.equal(done.ok, true, JSON.stringify(done))
  })

  await step('a stream reset mid-transfer leaves the connection working', async () => {
    const stream = await node.dialProtocol(ourId, ECHO, { maxOutboundStreams: 1024 })
    const data = pattern(MiB, 3)
    for (let off = 0; off < 512 * 1024; off += 64 * 1024) {
      if (!stream.send(data.subarray(off, off + 64 * 1024))) await stream.onDrain()
    }
    stream.abort(new Error('test reset'))
    await Promise.all(Array.from({ length: 10 }, (_, i) => jsEcho(ourId, 256 * 1024, i)))
    assert.equal(connection().id, first, 'the connection was replaced')
  })

  await step('1200 short streams, 60 at a time, pass the 512-stream limit', async () => {
    let next = 0
    const worker = async () => {
      while (next < 1200) { const i = next++; await jsEcho(ourId, 4096, i) }
    }
    await Promise.all(Array.from({ length: 60 }, worker))
    assert.equal(connection().id, first, 'the connection was replaced')
  })

  await step('closing the connection ends it on our side', async () => {
    await node.hangUp(ourId)
    await waitEvent(e => e.event === 'closed' && e.peer === node.peerId.toString(), 'closed')
  })
} finally {
  send('quit')
  await node.stop()
  await new Promise(resolve => { child.on('exit', resolve); setTimeout(() => { child.kill(); resolve() }, 3000) })
}
process.exit(failed ? 1 : 0)

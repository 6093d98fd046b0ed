// Our QUIC transport against js-libp2p with @chainsafe/libp2p-quic: js dials
// us and we dial js, ping and 100 concurrent 1 MiB echo streams each way, a
// dial to the wrong /p2p/ id refused, and a handshake that never finishes
// failing at the 5 s handshake time-out. The C++ side is
// netstack/tools/netstack_quic_peer.
import { createSocket } from 'node:dgram'
import assert from 'node:assert/strict'
import { createLibp2p } from 'libp2p'
import { quic } from '@chainsafe/libp2p-quic'
import { ping } from '@libp2p/ping'
import { multiaddr } from '@multiformats/multiaddr'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { peerIdFromPrivateKey, peerIdFromString } from '@libp2p/peer-id'
import { startTool, step, anyFailed } from './lib/peer.mjs'
import { ECHO, manyConnections, echoHandler, jsEchoMany } from './lib/js_side.mjs'

const MiB = 1024 * 1024
const STREAMS = 100

const cpp = startTool('netstack_quic_peer')
const { wait: waitEvent, send } = cpp

// js-libp2p's connection monitor pings every connection every 10 s and
// aborts it when a ping takes longer than its adaptive time-out (5 s at
// least). The ping shares the QUIC connection's flow-control window with the
// echo streams: its answer waits until js has read up to a whole window
// (15 MB) of echoed bytes, which a loaded machine does slower than that, and
// the monitor then aborts a live connection (seen as our peer's
// CONNECTION_CLOSE, application error 0, a few seconds into the echo steps).
// The monitor stays on; its time-out covers reading one window at 1 MB/s.
// It opens at most one ping stream per connection: a ping that starts while
// the last one still waits is refused and the monitor aborts the connection,
// so the interval outlasts the time-out.
const windowBytes = 15_000_000
const floorBytesPerMs = 1_000
const pingTimeoutMs = 5_000 + windowBytes / floorBytesPerMs
const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/udp/0/quic-v1'] },
  transports: [quic({ maxConnectionData: windowBytes })],
  services: { ping: ping() },
  connectionManager: manyConnections,
  connectionMonitor: {
    pingInterval: pingTimeoutMs + 5_000,
    pingTimeout: { minTimeout: pingTimeoutMs, maxTimeout: pingTimeoutMs }
  }
})
await node.handle(ECHO, echoHandler, { maxInboundStreams: 256, maxOutboundStreams: 256 })
// getMultiaddrs() ends in /p2p/<id>; keep the transport part.
const jsAddr = node.getMultiaddrs().find((a) => a.toString().includes('/quic-v1')).decapsulateCode(421)

const listening = await waitEvent((e) => e.event === 'listening', 'C++ peer to listen')
const cppPeer = listening.peer
const cppAddr = multiaddr(`${listening.addrs[0]}/p2p/${cppPeer}`)

// Resolves once js has a connection to `peer` open (at once if it has one).
async function jsHolds (peer, ms = 30000) {
  const id = peerIdFromString(peer)
  let onOpen, timer
  const opened = new Promise((resolve, reject) => {
    onOpen = (e) => { if (e.detail.remotePeer.equals(id)) resolve() }
    timer = setTimeout(() => reject(new Error('timed out waiting for js to hold our connection')), ms)
    node.addEventListener('connection:open', onOpen)
  })
  try {
    if (node.getConnections(id).length === 0) await opened
  } finally {
    clearTimeout(timer)
    node.removeEventListener('connection:open', onOpen)
    opened.catch(() => {})
  }
}

await step('js dials us over QUIC and pings', async () => {
  const conn = await node.dial(cppAddr)
  assert.equal(conn.remotePeer.toString(), cppPeer)
  assert.match(conn.remoteAddr.toString(), /\/quic-v1/)
  const rtt = await node.services.ping.ping(cppAddr)
  assert.ok(rtt >= 0)
  await waitEvent((e) => e.event === 'connected' && e.role === 'listener', 'inbound connection event')
})

await step(`js opens ${STREAMS} concurrent 1 MiB echo streams to us`, async () => {
  // Opened before data flows: a stream's protocol answer would otherwise wait
  // behind the other streams' echoes in the shared connection window, past
  // js's 10 s negotiation time-out on a loaded machine.
  await jsEchoMany(node, cppAddr, STREAMS, MiB)
})

await step('we dial js over QUIC and ping', async () => {
  await node.hangUp(cppAddr)
  await waitEvent((e) => e.event === 'closed' && e.peer === node.peerId.toString(), 'js connection to close')
  // Pings of the first connection still waiting to be read are not this one's.
  cpp.events.splice(0, cpp.events.length, ...cpp.events.filter((e) => e.event !== 'ping' && e.event !== 'ping_error'))
  send(`dial ${jsAddr.toString()}/p2p/${node.peerId.toString()}`)
  const c = await waitEvent((e) => (e.event === 'connected' && e.role === 'dialer') || e.event === 'dial_error', 'our dial')
  assert.equal(c.event, 'connected', JSON.stringify(c))
  assert.equal(c.peer, node.peerId.toString())
  const p = await waitEvent((e) => e.event === 'ping' || e.event === 'ping_error', 'our ping')
  assert.equal(p.event, 'ping', JSON.stringify(p))
  // Our side is connected once its handshake is done; js holds the connection
  // only after its own accept and upgrade, and streams wait for that.
  await jsHolds(cppPeer)
})

await step(`we open ${STREAMS} concurrent 1 MiB echo streams to js`, async () => {
  send(`echo ${node.peerId.toString()} ${STREAMS} ${MiB}`)
  const r = await waitEvent((e) => e.event === 'echo_done', 'echo streams', 120000)
  // A close says who closed and what CONNECTION_CLOSE was sent; its event
  // may follow the failed reads.
  const closes = cpp.events.filter((e) => e.event === 'closed')
  if (!r.ok && closes.length === 0) {
    closes.push(await waitEvent((e) => e.event === 'closed', 'the connection\'s close', 5000).catch((e) => e.message))
  }
  assert.equal(r.ok, true, JSON.stringify({ r, closes }))
})

await step('a dial to the wrong peer id is refused', async () => {
  const other = peerIdFromPrivateKey(await generateKeyPair('Ed25519'))
  send(`dial ${jsAddr.toString()}/p2p/${other.toString()}`)
  const e = await waitEvent((e) => e.peer === other.toString(), 'refused dial')
  assert.equal(e.event, 'dial_error', JSON.stringify(e))
  assert.match(e.error, /peer id/i)
})

await step('a handshake that never finishes fails at the 5 s time-out', async () => {
  const silent = createSocket('udp4')
  await new Promise((resolve) => silent.bind(0, '127.0.0.1', resolve))
  let received = 0
  silent.on('message', () => { received++ })
  const ghost = peerIdFromPrivateKey(await generateKeyPair('Ed25519'))
  send(`dial /ip4/127.0.0.1/udp/${silent.address().port}/quic-v1/p2p/${ghost.toString()}`)
  const e = await waitEvent((e) => e.peer === ghost.toString(), 'silent dial to fail', 20000)
  silent.close()
  assert.equal(e.event, 'dial_error', JSON.stringify(e))
  assert.match(e.error, /timed out/i)
  assert.ok(received > 0, 'no Initial packet was sent')
  console.log(`# failed after ${(e.us / 1e6).toFixed(2)} s`)
})

await cpp.stop()
await node.stop()
process.exit(anyFailed() ? 1 : 0)

// yamux against js-libp2p's yamux over TCP + Noise: flow control over many
// window rounds both ways, a stream reset mid-transfer that leaves the
// connection working, and more short-lived streams than the 512-stream limit
// (closed streams must stop counting). The C++ side is
// netstack/tools/netstack_peer, which serves and opens "/echo/1.0.0" streams.
import assert from 'node:assert/strict'
import { createLibp2p } from 'libp2p'
import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromString } from '@libp2p/peer-id'
import { startTool, step, anyFailed } from './lib/peer.mjs'
import { ECHO, tcpNodeOptions, echoHandler, pattern, jsEcho as echo } from './lib/js_side.mjs'

const MiB = 1024 * 1024

const cpp = startTool('netstack_peer')
const { wait: waitEvent, send } = cpp

// js pings every connection on its own and aborts it when a ping is late;
// behind 32 MiB of echo data on a loaded machine it is, and the healthy
// connection under test is lost. The steps check the connection themselves.
const node = await createLibp2p(tcpNodeOptions({ connectionMonitor: { enabled: false } }))
await node.handle(ECHO, echoHandler, { maxInboundStreams: 1024, maxOutboundStreams: 1024 })

const jsEcho = (peer, size, seed = 7) => echo(node, peer, size, { seed, maxOutboundStreams: 1024 })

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
  await Promise.all([cpp.stop(), node.stop()])
}
process.exit(anyFailed() ? 1 : 0)

// Our TCP + Noise + yamux stack against js-libp2p: dials both ways, ping,
// identify, 100 concurrent 1 MiB echo streams each way, and a refused
// /p2p/ id. The C++ side is netstack/tools/netstack_peer.
import assert from 'node:assert/strict'
import { createLibp2p } from 'libp2p'
import { ping } from '@libp2p/ping'
import { identify } from '@libp2p/identify'
import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromString } from '@libp2p/peer-id'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { peerIdFromPrivateKey } from '@libp2p/peer-id'
import { startTool, step, anyFailed } from './lib/peer.mjs'
import { ECHO, tcpNodeOptions, echoHandler, jsEchoMany } from './lib/js_side.mjs'

const MiB = 1024 * 1024

const cpp = startTool('netstack_peer', [], { waitMs: 20000 })
const { wait: waitEvent, send } = cpp

// js pings every connection on its own and aborts it when a ping is late;
// behind 100 MiB of echo data on a loaded machine it is, and the healthy
// connection is lost. This test runs its pings as steps instead.
const node = await createLibp2p(tcpNodeOptions({
  services: { ping: ping(), identify: identify() },
  connectionMonitor: { enabled: false }
}))
await node.handle(ECHO, echoHandler, { maxInboundStreams: 256, maxOutboundStreams: 256 })

try {
  const ours = await waitEvent(e => e.event === 'listening', 'listening')
  const ourId = peerIdFromString(ours.peer)
  const ourAddr = multiaddr(`${ours.addrs[0]}/p2p/${ours.peer}`)
  const jsAddr = node.getMultiaddrs()[0]
  const jsListen = jsAddr.toString().replace(/\/p2p\/.*$/, '')

  await step('js dials us and pings', async () => {
    const rtt = await node.services.ping.ping(ourAddr)
    assert.ok(rtt >= 0)
    await waitEvent(e => e.event === 'connected' && e.peer === node.peerId.toString() && e.role === 'listener', 'inbound connection')
  })

  await step('we ping js on the same connection', async () => {
    const p = await waitEvent(e => e.event === 'ping' && e.peer === node.peerId.toString(), 'our ping')
    assert.ok(p.rtt_us >= 0)
  })

  await step('identify both ways', async () => {
    const theirs = await waitEvent(e => e.event === 'identify' && e.peer === node.peerId.toString(), 'identify of js')
    assert.ok(theirs.protocols.includes('/ipfs/id/1.0.0'), theirs.protocols)
    assert.ok(theirs.protocols.includes('/ipfs/ping/1.0.0'))
    assert.ok(theirs.protocols.includes(ECHO))
    assert.ok(theirs.listen.includes(jsListen), `${theirs.listen} lacks ${jsListen}`)
    assert.match(theirs.agent, /libp2p/)
    assert.match(theirs.observed, /^\/ip4\/127\.0\.0\.1\/tcp\/\d+(\/p2p\/\w+)?$/)
    let peer
    for (let i = 0; i < 100; i++) {
      peer = await node.peerStore.get(ourId)
      if (peer.protocols.includes(ECHO)) break
      await new Promise(resolve => setTimeout(resolve, 50))
    }
    for (const p of ['/ipfs/ping/1.0.0', '/ipfs/id/1.0.0', '/ipfs/id/push/1.0.0', ECHO]) assert.ok(peer.protocols.includes(p), `${p} missing: ${peer.protocols}`)
    assert.ok(peer.addresses.some(a => a.multiaddr.toString() === ours.addrs[0]), 'our listen address missing')
    assert.equal((await node.peerStore.getInfo(ourId)).id.toString(), ours.peer)
  })

  await step('100 concurrent 1 MiB echo streams from js', async () => {
    await jsEchoMany(node, ourId, 100, MiB)
  })

  await step('100 concurrent 1 MiB echo streams from us', async () => {
    send(`echo ${node.peerId} 100 ${MiB}`)
    const done = await waitEvent(e => e.event === 'echo_done', 'echo_done', 60000)
    assert.equal(done.ok, true, JSON.stringify(done))
  })

  await step('we dial js', async () => {
    await node.hangUp(ourId)
    await waitEvent(e => e.event === 'closed' && e.peer === node.peerId.toString(), 'closed')
    send(`dial ${jsAddr}`)
    await waitEvent(e => e.event === 'connected' && e.peer === node.peerId.toString() && e.role === 'dialer', 'outbound connection')
    const p = await waitEvent(e => e.event === 'ping' && e.peer === node.peerId.toString(), 'ping after our dial')
    assert.ok(p.rtt_us >= 0)
    await waitEvent(e => e.event === 'identify' && e.peer === node.peerId.toString(), 'identify after our dial')
  })

  await step('a wrong /p2p/ id is refused both ways', async () => {
    const other = peerIdFromPrivateKey(await generateKeyPair('Ed25519'))
    const wrong = jsAddr.toString().replace(/\/p2p\/.*$/, '') + `/p2p/${other}`
    send(`dial ${wrong}`)
    const err = await waitEvent(e => e.event === 'dial_error', 'dial_error')
    assert.match(err.error, /peer id/)
    await assert.rejects(node.dial(multiaddr(`${ours.addrs[0]}/p2p/${other}`)))
  })
} finally {
  await Promise.all([cpp.stop(), node.stop()])
}
process.exit(anyFailed() ? 1 : 0)

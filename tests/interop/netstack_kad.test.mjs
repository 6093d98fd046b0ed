// Our Kademlia against js-libp2p's (@libp2p/kad-dht) on "/ostrel/kad/1.0.0":
// we bootstrap from a js server, learn the peer it knows, find that peer,
// and answer a js FIND_NODE once we are a server (not before). The C++ side
// is netstack/tools/netstack_routing_peer.
import assert from 'node:assert/strict'
import { createLibp2p } from 'libp2p'
import { ping } from '@libp2p/ping'
import { identify, identifyPush } from '@libp2p/identify'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { peerIdFromString } from '@libp2p/peer-id'
import { startTool, step, anyFailed, until } from './lib/peer.mjs'
import { tcpNodeOptions } from './lib/js_side.mjs'

const KAD = '/ostrel/kad/1.0.0'

const cpp = startTool('netstack_routing_peer', ['--kad-protocol', KAD])
const { events, wait: waitEvent, send } = cpp

const jsNode = () => createLibp2p(tcpNodeOptions({
  services: {
    identify: identify(),
    identifyPush: identifyPush(),
    ping: ping(),
    dht: kadDHT({ protocol: KAD, clientMode: false, peerInfoMapper: passthroughMapper })
  }
}))

const entry = await jsNode()
const hidden = await jsNode()
// What our identify messages (first answer, then pushes) tell the entry.
const ourIdentify = []
entry.addEventListener('peer:identify', (e) => ourIdentify.push(e.detail))
try {
  const ours = await waitEvent(e => e.event === 'listening', 'listening')
  const ourId = peerIdFromString(ours.peer)
  const entryAddr = entry.getMultiaddrs()[0].toString().replace(/\/p2p\/.*$/, '')
  const hiddenAddr = hidden.getMultiaddrs()[0].toString().replace(/\/p2p\/.*$/, '')

  // The entry server knows `hidden`; we know only the entry.
  await hidden.dial(entry.getMultiaddrs()[0])
  await until(async () => (await entry.services.dht.routingTable.find(hidden.peerId)) != null, 'entry knows hidden')

  await step('we bootstrap from a js server and learn the peer it knows', async () => {
    send(`kad_add ${entry.peerId} ${entryAddr}`)
    send('kad_bootstrap')
    const done = await waitEvent(e => e.event === 'kad_query' && e.kind === 'bootstrap' && e.last, 'bootstrap')
    assert.equal(done.error, '', JSON.stringify(done))
    assert.ok(done.successes >= 1, JSON.stringify(done))
    const learnt = await waitEvent(e => e.event === 'kad_routing_updated' && e.peer === hidden.peerId.toString(), 'hidden in our table')
    assert.ok(learnt.addrs.includes(hiddenAddr), JSON.stringify(learnt))
  })

  await step('we find the hidden peer with its address', async () => {
    send(`kad_find ${hidden.peerId}`)
    const done = await waitEvent(e => e.event === 'kad_query' && e.kind === 'closest' && e.last, 'lookup')
    assert.equal(done.error, '')
    assert.equal(done.peers[0]?.id, hidden.peerId.toString(), JSON.stringify(done.peers))
    assert.ok(done.peers[0].addrs.includes(hiddenAddr))
  })

  await step('as a client we neither offer the protocol nor answer it', async () => {
    await until(() => ourIdentify.some(i => i.peerId.equals(ourId)), 'identify of us')
    const told = ourIdentify.filter(i => i.peerId.equals(ourId))
    assert.ok(told.every(i => !i.protocols.includes(KAD)), JSON.stringify(told.map(i => i.protocols)))
    // js takes us for a Kademlia peer anyway (we sent it requests); its
    // lookup gets no answer from us.
    for await (const ev of entry.services.dht.getClosestPeers(hidden.peerId.toMultihash().bytes)) {
      assert.ok(!(ev.name === 'PEER_RESPONSE' && ev.from.equals(ourId)), 'we answered as a client')
    }
    assert.ok(!events.some(e => e.event === 'kad_inbound'), 'answered a request as a client')
  })

  await step('as a server we answer a js FIND_NODE', async () => {
    send(`external ${ours.addrs[0]}`)
    await waitEvent(e => e.event === 'kad_mode' && e.mode === 'server', 'server mode')
    await until(() => ourIdentify.some(i => i.peerId.equals(ourId) && i.protocols.includes(KAD)), 'identify push with our protocol')
    await until(async () => (await entry.services.dht.routingTable.find(ourId)) != null, 'js table has us')
    const responders = new Set()
    for await (const ev of entry.services.dht.getClosestPeers(hidden.peerId.toMultihash().bytes)) {
      if (ev.name === 'PEER_RESPONSE') responders.add(ev.from.toString())
    }
    assert.ok(responders.has(ours.peer), `no answer from us among ${[...responders]}`)
    const asked = await waitEvent(e => e.event === 'kad_inbound' && e.peer === entry.peerId.toString(), 'inbound request')
    assert.equal(asked.type, 'FIND_NODE')
  })
} finally {
  await Promise.all([cpp.stop(), entry.stop(), hidden.stop()])
}
process.exit(anyFailed() ? 1 : 0)

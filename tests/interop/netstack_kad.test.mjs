// Our Kademlia against js-libp2p's (@libp2p/kad-dht) on "/ostrel/kad/1.0.0":
// we bootstrap from a js server, learn the peer it knows, find that peer,
// and answer a js FIND_NODE once we are a server (not before). The C++ side
// is netstack/tools/netstack_routing_peer.
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import assert from 'node:assert/strict'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { ping } from '@libp2p/ping'
import { identify, identifyPush } from '@libp2p/identify'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { peerIdFromString } from '@libp2p/peer-id'

const KAD = '/ostrel/kad/1.0.0'
const bin = `${process.env.OSTREL_BINARY_DIR ?? '../../build'}/netstack/netstack_routing_peer`

const child = spawn(bin, ['--kad-protocol', KAD], { stdio: ['pipe', 'pipe', 'inherit'] })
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
const sleep = (ms) => new Promise(resolve => setTimeout(resolve, ms))
async function until (pred, what, ms = 30000) {
  const end = Date.now() + ms
  while (!(await pred())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await sleep(50)
  }
}

const jsNode = () => createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: {
    identify: identify(),
    identifyPush: identifyPush(),
    ping: ping(),
    dht: kadDHT({ protocol: KAD, clientMode: false, peerInfoMapper: passthroughMapper })
  },
  connectionManager: { maxConnections: 1000, inboundConnectionThreshold: 1000, maxIncomingPendingConnections: 1000 }
})

let failed = false
async function step (name, fn) {
  try { await fn(); console.log(`ok - ${name}`) } catch (e) { failed = true; console.log(`not ok - ${name}: ${e.stack}`) }
}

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
  send('quit')
  await entry.stop()
  await hidden.stop()
  await new Promise(resolve => { child.on('exit', resolve); setTimeout(() => { child.kill(); resolve() }, 3000) })
}
process.exit(failed ? 1 : 0)

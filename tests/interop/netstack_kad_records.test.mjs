// Kademlia records between our stack and js-libp2p's (@libp2p/kad-dht) on
// "/ostrel/kad/1.0.0": a js put reaches us, our put reaches js, our lookup
// finds a record only a js peer holds and caches it at the closest peer that
// answered without it, and our replication and publication rounds (short
// intervals here) bring records to a peer that arrives later. The C++ side
// is netstack/tools/netstack_routing_peer.
import assert from 'node:assert/strict'
import { createLibp2p } from 'libp2p'
import { ping } from '@libp2p/ping'
import { identify, identifyPush } from '@libp2p/identify'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { peerIdFromString } from '@libp2p/peer-id'
import { Libp2pRecord } from '@libp2p/record'
import { Key } from 'interface-datastore'
import { fromString, toString } from 'uint8arrays'
import { startTool, step, anyFailed, until } from './lib/peer.mjs'
import { tcpNodeOptions } from './lib/js_side.mjs'

const KAD = '/ostrel/kad/1.0.0'

const cpp = startTool('netstack_routing_peer',
  ['--kad-protocol', KAD, '--kad-replication-ms', '1000', '--kad-publication-ms', '1500'])
const { wait: waitEvent, send } = cpp

// js checks each record against a validator for its key's namespace ("/ot/").
const jsNode = () => createLibp2p(tcpNodeOptions({
  services: {
    identify: identify(),
    identifyPush: identifyPush(),
    ping: ping(),
    dht: kadDHT({
      protocol: KAD,
      clientMode: false,
      peerInfoMapper: passthroughMapper,
      validators: { ot: async () => {} },
      selectors: { ot: () => 0 }
    })
  }
}))

const bytes = (s) => fromString(s)
const addrOf = (node) => node.getMultiaddrs()[0].toString().replace(/\/p2p\/.*$/, '')
// The value `node` keeps for `key` in its own store, or null.
async function heldBy (node, key) {
  try {
    return toString((await node.services.dht.contentFetching.getLocal(bytes(key))).value)
  } catch {
    return null
  }
}
// Writes a record into `node`'s own store only, as its put would locally.
async function keepOnlyAt (node, key, value) {
  const k = bytes(key)
  const dsKey = new Key(`/dht/record/${toString(k, 'base32')}`, false)
  await node.services.dht.contentFetching.components.datastore.put(
    dsKey, new Libp2pRecord(k, bytes(value), new Date()).serialize())
}

const a = await jsNode()
const b = await jsNode()
const started = [a, b]
try {
  const ours = await waitEvent(e => e.event === 'listening', 'listening')
  const ourId = ours.peer
  // As a server we answer, so the js nodes take us into their tables.
  send(`external ${ours.addrs[0]}`)
  await waitEvent(e => e.event === 'kad_mode' && e.mode === 'server', 'server mode')
  await b.dial(a.getMultiaddrs()[0])
  send(`kad_add ${a.peerId} ${addrOf(a)}`)
  send(`kad_add ${b.peerId} ${addrOf(b)}`)
  for (const n of [a, b]) {
    await until(async () => (await n.services.dht.routingTable.find(peerIdFromString(ourId))) != null,
      'js tables hold us')
  }

  await step('a js put reaches us and our get returns it', async () => {
    for await (const _ of a.services.dht.put(bytes('/ot/from-js'), bytes('js value'))) { /* drain */ }
    send('kad_get /ot/from-js')
    const got = await waitEvent(e => e.event === 'kad_get_done' && e.key === '/ot/from-js', 'get done')
    assert.equal(got.error, '', JSON.stringify(got))
    assert.equal(got.value, 'js value')
    assert.equal(got.from, ourId, 'the js put stored it here')
  })

  await step('our put reaches the js peers and a js get returns it', async () => {
    send('kad_put /ot/from-us our-value')
    const put = await waitEvent(e => e.event === 'kad_put_done' && e.op === 'put', 'put done')
    assert.equal(put.error, '', JSON.stringify(put))
    assert.deepEqual(new Set(put.stored_at), new Set([a.peerId.toString(), b.peerId.toString()]))
    assert.equal(await heldBy(a, '/ot/from-us'), 'our-value')
    assert.equal(await heldBy(b, '/ot/from-us'), 'our-value')
    let value = null
    for await (const ev of b.services.dht.get(bytes('/ot/from-us'))) {
      if (ev.name === 'VALUE') value = toString(ev.value)
    }
    assert.equal(value, 'our-value')
  })

  await step('we find a record only a js peer holds and cache it at the closest peer without it', async () => {
    // `c` is known to b alone and holds the record alone.
    const c = await jsNode()
    started.push(c)
    await c.dial(b.getMultiaddrs()[0])
    await until(async () => (await b.services.dht.routingTable.find(c.peerId)) != null, 'b knows c')
    await keepOnlyAt(c, '/ot/at-c', 'c value')
    assert.equal(await heldBy(a, '/ot/at-c'), null)
    assert.equal(await heldBy(b, '/ot/at-c'), null)
    send('kad_get /ot/at-c')
    const got = await waitEvent(e => e.event === 'kad_get_done' && e.key === '/ot/at-c', 'get done')
    assert.equal(got.error, '', JSON.stringify(got))
    assert.equal(got.value, 'c value')
    assert.equal(got.from, c.peerId.toString())
    const cached = await waitEvent(e => e.event === 'kad_put_done' && e.op === 'cache' && e.key === '/ot/at-c', 'cached')
    assert.equal(cached.stored_at.length, 1, JSON.stringify(cached))
    const at = [a, b].find(n => n.peerId.toString() === cached.stored_at[0])
    assert.ok(at, JSON.stringify(cached))
    assert.equal(await heldBy(at, '/ot/at-c'), 'c value')
  })

  await step('replication and publication bring our records to a peer that arrives later', async () => {
    const later = await jsNode()
    started.push(later)
    const laterId = later.peerId.toString()
    send(`kad_add ${later.peerId} ${addrOf(later)}`)
    // The js record is one we keep for others (replicated); ours is published.
    await waitEvent(e => e.event === 'kad_put_done' && e.op === 'replicate' && e.key === '/ot/from-js' &&
      e.stored_at.includes(laterId), 'replicated to the later peer')
    await waitEvent(e => e.event === 'kad_put_done' && e.op === 'publish' && e.key === '/ot/from-us' &&
      e.stored_at.includes(laterId), 'published to the later peer')
    assert.equal(await heldBy(later, '/ot/from-js'), 'js value')
    assert.equal(await heldBy(later, '/ot/from-us'), 'our-value')
  })
} finally {
  await Promise.all([cpp.stop(), ...started.map(n => n.stop())])
}
process.exit(anyFailed() ? 1 : 0)

// A peer opens a media request to the real program and stalls it: a few
// bytes, then nothing, its side of the stream left open. The program gives
// up reading after 10 s, long before the 60 s a media answer may take.
import { test, after } from 'node:test'
import assert from 'node:assert/strict'
import { createLibp2p } from 'libp2p'
import { identify } from '@libp2p/identify'
import { multiaddr } from '@multiformats/multiaddr'
import { tcpNodeOptions, readAll } from './lib/js_side.mjs'

process.env.OSTREL_BIN ??= `${process.env.OSTREL_BINARY_DIR ?? '../../build'}/src/ostrel`
const { Instance, stopAll } = await import('../e2e/lib/instance.mjs')
const { loopbackAddress } = await import('../e2e/lib/chat.mjs')

const MEDIA = '/ostrel/media/1.0.0'

const instances = []
let node
after(async () => {
  await node?.stop()
  await stopAll(instances)
})

test('a stalled media request ends at the 10 s read limit', async () => {
  const a = new Instance({ name: 'stalled-media', env: { OSTREL_PUBLIC_RELAYS: '' } })
  instances.push(a)
  await a.start()
  await a.call('create_identity', { request: { displayName: 'A', passphrase: 'pass A' } })
  await a.call('set_local_discovery', { enabled: false })
  await a.call('start_network')
  const address = multiaddr(await loopbackAddress(a))

  node = await createLibp2p(tcpNodeOptions({ addresses: { listen: [] }, services: { identify: identify() } }))
  const stream = await node.dialProtocol(address, MEDIA)
  const started = performance.now()
  // The start of a request (a CBOR map), and then nothing.
  stream.send(new Uint8Array([0xa2, 0x64, 0x68]))
  const outcome = await readAll(stream).then((bytes) => `ended with ${bytes.length} bytes`, (e) => `failed: ${e.name}`)
  const seconds = (performance.now() - started) / 1000
  console.log(`stalled media request: ${outcome} after ${seconds.toFixed(1)} s`)
  assert.ok(seconds >= 9.5, `the program gave up after ${seconds} s`)
  assert.ok(seconds < 40, `the program waited ${seconds} s for the request`)
  // The connection itself stays: only the stalled stream ended.
  assert.equal(node.getConnections().length, 1)
})

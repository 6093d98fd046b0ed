// The real program A, given few open files (so at most 128 inbound
// connections), is filled to that bound by idle js-libp2p strangers, and
// still lets in a contact: a second program B reaches it over TCP, and
// later (with the bound filled again) over a relayed circuit, each within
// 10 s, and their messages arrive; each time one idle stranger gives up its
// place. Strangers with no stream open are closed once their idle time
// (shortened here to 20 s) has passed; the contact stays.
import { test, after } from 'node:test'
import assert from 'node:assert/strict'
import { createLibp2p } from 'libp2p'
import { multiaddr } from '@multiformats/multiaddr'
import { tcpNodeOptions } from './lib/js_side.mjs'

process.env.OSTREL_BIN ??= `${process.env.OSTREL_BINARY_DIR ?? '../../build'}/src/ostrel`
const { Instance, stopAll, until } = await import('../e2e/lib/instance.mjs')
const { startFriends, loopbackAddress } = await import('../e2e/lib/chat.mjs')
const { startRelay, tcpAddressOf } = await import('../e2e/lib/relay.mjs')

const kInboundCap = 128 // half of the 256 open files
const kStrangers = kInboundCap + 8
// Long enough for B's restart and both waits of a contact coming in (10 s
// each at most) to end before the strangers' idle time.
const kIdleSeconds = 30

const instances = []
const jsNodes = []
let relay
after(async () => {
  await Promise.allSettled(jsNodes.map((n) => n.stop()))
  await stopAll(instances)
  await relay?.stop()
})

test('idle strangers at the inbound bound never keep a contact out', async () => {
  relay = await startRelay()
  const relayAddress = tcpAddressOf(relay)
  const a = new Instance({
    name: 'room-a',
    env: { OSTREL_PUBLIC_RELAYS: relayAddress, OSTREL_STRANGER_IDLE_SECONDS: String(kIdleSeconds) },
    prefix: ['prlimit', '--nofile=128:256'],
  })
  const b = new Instance({ name: 'room-b', env: { OSTREL_PUBLIC_RELAYS: '' } })
  instances.push(a, b)
  const { infoA, infoB } = await startFriends(a, b)
  // Only the dials made here connect the two.
  for (const i of [a, b]) await i.call('set_local_discovery', { enabled: false })
  await Promise.all([a.call('start_network'), b.call('start_network')])
  const aAddress = await loopbackAddress(a)
  const granted = await a.waitForEvent((e) => e.type === 'relay_connected', 'A\'s relay reservation')
  const aCircuit = granted.relay_address
  assert.ok(aCircuit.includes('/p2p-circuit/'), aCircuit)

  // Idle: they do not even ping (a ping that times out under load would
  // have them close connections themselves).
  for (let i = 0; i < kStrangers; ++i) {
    jsNodes.push(await createLibp2p(tcpNodeOptions({ addresses: { listen: [] }, connectionMonitor: { enabled: false } })))
  }
  const strangers = new Set(jsNodes.map((n) => n.peerId.toString()))
  const peersOfA = () => a.call('get_connected_peers')
  const strangersOnA = async () => (await peersOfA()).filter((p) => strangers.has(p.peerId)).length

  // Every stranger connects afresh, a few dozen at a time, until A holds as
  // many inbound connections as it may; the rest are closed by A.
  async function fill () {
    await Promise.all(jsNodes.map((n) => n.hangUp(multiaddr(aAddress)).catch(() => {})))
    await until('no stranger on A', async () => (await strangersOnA()) === 0, 10000)
    for (let i = 0; i < kStrangers; i += 40) {
      await Promise.allSettled(jsNodes.slice(i, i + 40).map((n) => n.dial(multiaddr(aAddress))))
    }
    // A dial that failed on this busy machine is made again by a stranger not on A.
    await until('the inbound bound filled by strangers', async () => {
      const on = new Set((await peersOfA()).map((p) => p.peerId))
      const missing = kInboundCap - jsNodes.filter((n) => on.has(n.peerId.toString())).length
      if (missing > 0) {
        const off = jsNodes.filter((n) => !on.has(n.peerId.toString())).slice(0, missing)
        await Promise.allSettled(off.map((n) => n.dial(multiaddr(aAddress))))
      }
      return missing === 0
    }, 20000)
  }

  // The contact comes in at `address` past the bound; a message follows.
  async function contactComesIn (address, text) {
    const started = performance.now()
    await b.call('connect_to_peer', { multiaddr: address })
    const onA = await until('B on A', async () => (await peersOfA()).find((p) => p.peerId === infoB.peerId), 10000)
    const connectMs = performance.now() - started
    await b.call('send_message', { peerId: infoA.peerId, content: text })
    await until(`"${text}" on A`, async () =>
      (await a.call('get_messages', { peerId: infoB.peerId })).some((m) => m.content === text), 10000)
    // One stranger made room: the bound still holds for strangers.
    const left = await strangersOnA()
    assert.ok(left < kInboundCap, `${left} strangers still on A`)
    return { connectMs, address: onA.addresses[0] ?? '', evicted: kInboundCap - left }
  }

  await fill()
  const tcp = await contactComesIn(aAddress, 'over TCP')
  assert.ok(!tcp.address.includes('p2p-circuit'), tcp.address)

  // B goes away and comes back by A's relay, after the bound is full again.
  await b.call('stop_network')
  await until('B gone from A', async () => !(await peersOfA()).some((p) => p.peerId === infoB.peerId), 10000)
  await fill()
  const filledAt = performance.now()
  await b.call('start_network')
  const relayed = await contactComesIn(aCircuit, 'over the relay')
  assert.ok(relayed.address.includes('p2p-circuit'), relayed.address)

  // The strangers, none with a stream open, are closed after their idle
  // time, and no sooner; the contact stays.
  const beforeIdle = await strangersOnA()
  const sinceFill = () => (performance.now() - filledAt) / 1000
  assert.ok(sinceFill() < kIdleSeconds - 5 && beforeIdle >= kInboundCap - 2, `${beforeIdle} strangers after ${sinceFill()} s`)
  await until('every idle stranger closed', async () => (await strangersOnA()) === 0, (kIdleSeconds + 30) * 1000)
  const closedAfter = sinceFill()
  assert.ok(closedAfter >= kIdleSeconds - 1, `strangers closed after ${closedAfter} s`)
  assert.ok((await peersOfA()).some((p) => p.peerId === infoB.peerId), 'B still on A')

  console.log(`contact past ${kInboundCap} idle strangers: over TCP in ${tcp.connectMs.toFixed(0)} ms ` +
    `(${tcp.evicted} stranger closed for it), over the relay in ${relayed.connectMs.toFixed(0)} ms ` +
    `(${relayed.evicted} closed); ${beforeIdle} idle strangers closed ${closedAfter.toFixed(1)} s after connecting`)
})

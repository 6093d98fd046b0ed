// Our circuit relay v2 client against js-libp2p's relay server on loopback:
// we reserve a slot (and renew it), a js peer dials us through the circuit
// and runs identify, ping and a request-response exchange with us; we dial a
// js peer that holds a reservation and exchange a request with it; a relay
// with a small data limit ends our circuit once, cleanly. The C++ side is
// netstack/tools/netstack_relay_peer.
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import assert from 'node:assert/strict'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { ping } from '@libp2p/ping'
import { identify } from '@libp2p/identify'
import { circuitRelayServer, circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromString } from '@libp2p/peer-id'

const RR = '/netstack-test/rr/1.0.0'
const bin = `${process.env.OSTREL_BINARY_DIR ?? '../../build'}/netstack/netstack_relay_peer`

// --- the C++ peer: JSON events out, commands in ---
const child = spawn(bin, [], { stdio: ['pipe', 'pipe', 'inherit'] })
const exited = new Promise((resolve) => child.once('exit', resolve))
const events = []
const waiters = []
createInterface({ input: child.stdout }).on('line', (line) => {
  const e = JSON.parse(line)
  const w = waiters.find((w) => w.pred(e))
  if (w) { waiters.splice(waiters.indexOf(w), 1); w.resolve(e) } else events.push(e)
})
function waitEvent (pred, what, ms = 20000) {
  const found = events.find(pred)
  if (found) { events.splice(events.indexOf(found), 1); return Promise.resolve(found) }
  return new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms)
    waiters.push({ pred, resolve: (e) => { clearTimeout(t); resolve(e) } })
  })
}
const send = (cmd) => child.stdin.write(cmd + '\n')

// --- js nodes ---
const manyConnections = { maxConnections: 1000, inboundConnectionThreshold: 1000, maxIncomingPendingConnections: 1000 }
async function relayNode (reservations) {
  return createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify(), relay: circuitRelayServer({ reservations }) },
    connectionManager: manyConnections
  })
}
async function clientNode (listen = []) {
  const node = await createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0', ...listen] },
    transports: [tcp(), circuitRelayTransport()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify(), ping: ping() },
    connectionManager: manyConnections
  })
  await node.handle(RR, async (stream) => {
    const parts = []
    for await (const chunk of stream) parts.push(Buffer.from(chunk.subarray ? chunk.subarray() : chunk))
    stream.send(Buffer.from('js:' + Buffer.concat(parts).toString()))
    await stream.close()
  }, { runOnLimitedConnection: true })
  return node
}
const tcpAddr = (node) => node.getMultiaddrs().find((a) => a.toString().includes('/tcp/') && !a.toString().includes('p2p-circuit'))

async function jsRequest (node, addr, text) {
  const stream = await node.dialProtocol(addr, RR, { runOnLimitedConnection: true })
  stream.send(Buffer.from(text))
  await stream.close()
  const parts = []
  for await (const chunk of stream) parts.push(Buffer.from(chunk.subarray ? chunk.subarray() : chunk))
  return Buffer.concat(parts).toString()
}

let failed = false
async function step (name, fn) {
  try { await fn(); console.log(`ok - ${name}`) } catch (e) { failed = true; console.log(`not ok - ${name}: ${e.stack}`) }
}

const relay = await relayNode({ applyDefaultLimit: false, reservationTtl: 4000 })
const relayAddr = tcpAddr(relay)
const listening = await waitEvent((e) => e.event === 'listening', 'C++ peer to listen')
const us = listening.peer
const ourCircuit = multiaddr(`${relayAddr.toString()}/p2p-circuit/p2p/${us}`)

await step('we reserve a slot on the js relay and renew it', async () => {
  send(`listen ${relayAddr.toString()}/p2p-circuit`)
  const l = await waitEvent((e) => e.event === 'listen_addr' && e.addr.includes('p2p-circuit'), 'circuit listen address')
  assert.equal(l.addr, `${relayAddr.toString()}/p2p-circuit`)
  const first = await waitEvent((e) => e.event === 'reservation_accepted', 'reservation')
  assert.equal(first.relay, relay.peerId.toString())
  assert.equal(first.renewal, false)
  assert.ok(relay.services.relay.reservations.has(peerIdFromString(us)), 'the relay holds our reservation')
  const again = await waitEvent((e) => e.event === 'reservation_accepted', 'renewal', 15000)
  assert.equal(again.renewal, true)
})

const jsDialer = await clientNode()
await step('a js peer dials us through the relay: identify, ping, request-response', async () => {
  const conn = await jsDialer.dial(ourCircuit)
  assert.equal(conn.remotePeer.toString(), us)
  assert.match(conn.remoteAddr.toString(), /p2p-circuit/)
  const inbound = await waitEvent((e) => e.event === 'circuit_inbound', 'inbound circuit event')
  assert.equal(inbound.peer, jsDialer.peerId.toString())
  assert.equal(inbound.relay, relay.peerId.toString())
  await waitEvent((e) => e.event === 'identify' && e.peer === jsDialer.peerId.toString(), 'our identify of the js peer')
  const rtt = await jsDialer.services.ping.ping(ourCircuit)
  assert.ok(rtt >= 0)
  const answer = await jsRequest(jsDialer, ourCircuit, 'hello')
  assert.equal(answer, 'echo:hello')
  const req = await waitEvent((e) => e.event === 'rr_request', 'request on our side')
  assert.equal(req.peer, jsDialer.peerId.toString())
})

const jsListener = await clientNode(['/p2p-circuit'])
await step('we dial a js peer that holds a reservation and exchange a request', async () => {
  await jsListener.dial(relayAddr)
  const deadline = Date.now() + 15000
  while (!jsListener.getMultiaddrs().some((a) => a.toString().includes('p2p-circuit'))) {
    if (Date.now() > deadline) throw new Error('js peer got no reservation')
    await new Promise((resolve) => setTimeout(resolve, 50))
  }
  const target = `${relayAddr.toString()}/p2p-circuit/p2p/${jsListener.peerId.toString()}`
  send(`dial ${target}`)
  const c = await waitEvent((e) => (e.event === 'connected' && e.peer === jsListener.peerId.toString()) || e.event === 'dial_error', 'circuit dial')
  assert.equal(c.event, 'connected', JSON.stringify(c))
  assert.match(c.remote, /p2p-circuit/)
  await waitEvent((e) => e.event === 'circuit_outbound' && e.peer === jsListener.peerId.toString(), 'outbound circuit event')
  send(`request ${jsListener.peerId.toString()} hi`)
  const r = await waitEvent((e) => (e.event === 'rr_response' || e.event === 'rr_error') && e.peer === jsListener.peerId.toString(), 'our request')
  assert.equal(r.event, 'rr_response', JSON.stringify(r))
  assert.equal(r.text, 'js:hi')
})

const tight = await relayNode({ applyDefaultLimit: true, defaultDataLimit: 2048n, defaultDurationLimit: 60000 })
await step('a relay data limit ends the circuit once, cleanly', async () => {
  const tightAddr = tcpAddr(tight)
  send(`listen ${tightAddr.toString()}/p2p-circuit`)
  const granted = await waitEvent((e) => e.event === 'reservation_accepted' && e.relay === tight.peerId.toString(), 'limited reservation')
  assert.equal(granted.limit?.data, 2048)
  const dialer = await clientNode()
  const viaTight = multiaddr(`${tightAddr.toString()}/p2p-circuit/p2p/${us}`)
  await dialer.dial(viaTight)
  await waitEvent((e) => e.event === 'circuit_inbound' && e.relay === tight.peerId.toString(), 'limited circuit')
  // Push more than the limit through it.
  try { await jsRequest(dialer, viaTight, 'x'.repeat(4000)) } catch {}
  const limit = await waitEvent((e) => e.event === 'circuit_limit' && e.peer === dialer.peerId.toString(), 'limit event: ' + JSON.stringify(events.slice(-8)))
  assert.equal(limit.kind, 'data')
  await waitEvent((e) => e.event === 'closed' && e.peer === dialer.peerId.toString(), 'circuit connection closed')
  await dialer.stop()
  await new Promise((resolve) => setTimeout(resolve, 300))
  // js may have redialled through the relay meanwhile: at most one limit
  // event per further circuit.
  const limits = events.filter((e) => e.event === 'circuit_limit').length
  const circuits = events.filter((e) => e.event === 'circuit_inbound' && e.relay === tight.peerId.toString()).length
  assert.ok(limits <= circuits, `${limits} limit events for ${circuits} more circuits`)
})

send('quit')
await exited
await Promise.all([relay.stop(), tight.stop(), jsDialer.stop(), jsListener.stop()])
process.exit(failed ? 1 : 0)

// Our circuit relay v2 client against js-libp2p's relay server on loopback:
// we reserve a slot (and renew it), a js peer dials us through the circuit
// and runs identify, ping and a request-response exchange with us; we dial a
// js peer that holds a reservation and exchange a request with it; a relay
// with a data limit ends our circuit once, cleanly. The C++ side is
// netstack/tools/netstack_relay_peer.
import assert from 'node:assert/strict'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { ping } from '@libp2p/ping'
import { identify } from '@libp2p/identify'
import { circuitRelayServer, circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromString } from '@libp2p/peer-id'
import { startTool, step, anyFailed } from './lib/peer.mjs'
import { tcpNodeOptions, readAll } from './lib/js_side.mjs'

const RR = '/netstack-test/rr/1.0.0'

const cpp = startTool('netstack_relay_peer', [], { waitMs: 20000 })
const { events, wait: waitEvent, send } = cpp

// --- js nodes ---
async function relayNode (reservations) {
  return createLibp2p(tcpNodeOptions({ services: { identify: identify(), relay: circuitRelayServer({ reservations }) } }))
}
async function clientNode (listen = []) {
  const node = await createLibp2p(tcpNodeOptions({
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0', ...listen] },
    transports: [tcp(), circuitRelayTransport()],
    services: { identify: identify(), ping: ping() }
  }))
  await node.handle(RR, async (stream) => {
    stream.send(Buffer.from('js:' + (await readAll(stream)).toString()))
    await stream.close()
  }, { runOnLimitedConnection: true })
  return node
}
const tcpAddr = (node) => node.getMultiaddrs().find((a) => a.toString().includes('/tcp/') && !a.toString().includes('p2p-circuit'))

// One request-response exchange on a js stream: the answer.
async function exchange (stream, text) {
  stream.send(Buffer.from(text))
  await stream.close()
  return (await readAll(stream)).toString()
}
const jsRequest = async (node, addr, text) => exchange(await node.dialProtocol(addr, RR, { runOnLimitedConnection: true }), text)

// A short reservation time to see a renewal soon. The js relay ends a
// reservation (and every circuit through it) one time-to-live after its
// first renewal, whatever renewals follow, so the circuits below go through
// a relay with its default time of hours, as deployed relays run.
const renewing = await relayNode({ applyDefaultLimit: false, reservationTtl: 4000 })
const relay = await relayNode({ applyDefaultLimit: false })
const relayAddr = tcpAddr(relay)
const listening = await waitEvent((e) => e.event === 'listening', 'C++ peer to listen')
const us = listening.peer
const ourCircuit = multiaddr(`${relayAddr.toString()}/p2p-circuit/p2p/${us}`)

await step('we reserve a slot on the js relay and renew it', async () => {
  const renewingAddr = tcpAddr(renewing).toString()
  send(`listen ${renewingAddr}/p2p-circuit`)
  const l = await waitEvent((e) => e.event === 'listen_addr' && e.addr.includes('p2p-circuit'), 'circuit listen address')
  assert.equal(l.addr, `${renewingAddr}/p2p-circuit`)
  const first = await waitEvent((e) => e.event === 'reservation_accepted', 'reservation')
  assert.equal(first.relay, renewing.peerId.toString())
  assert.equal(first.renewal, false)
  assert.ok(renewing.services.relay.reservations.has(peerIdFromString(us)), 'the relay holds our reservation')
  const again = await waitEvent((e) => e.event === 'reservation_accepted', 'renewal', 15000)
  assert.equal(again.relay, renewing.peerId.toString())
  assert.equal(again.renewal, true)
})

await step('we reserve a slot on a js relay with its default time', async () => {
  send(`listen ${relayAddr.toString()}/p2p-circuit`)
  await waitEvent((e) => e.event === 'listen_addr' && e.addr === `${relayAddr.toString()}/p2p-circuit`, 'second circuit listen address')
  const r = await waitEvent((e) => e.event === 'reservation_accepted' && e.relay === relay.peerId.toString(), 'reservation')
  assert.equal(r.renewal, false)
  assert.ok(relay.services.relay.reservations.has(peerIdFromString(us)), 'the relay holds our reservation')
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

// A js relay counts the bytes of both directions against one data limit and
// drops the message that goes over it before ending the circuit, so only a
// message of ours going over shows us the limit. The limit leaves room for
// the connection's set-up and identify plus a js request of REQUEST_SIZE
// bytes; our answer of about as many bytes goes over it.
const DATA_LIMIT = 16384
const REQUEST_SIZE = 9000
const tight = await relayNode({ applyDefaultLimit: true, defaultDataLimit: BigInt(DATA_LIMIT), defaultDurationLimit: 60000 })
await step('a relay data limit ends the circuit once, cleanly', async () => {
  const tightAddr = tcpAddr(tight)
  send(`listen ${tightAddr.toString()}/p2p-circuit`)
  const granted = await waitEvent((e) => e.event === 'reservation_accepted' && e.relay === tight.peerId.toString(), 'limited reservation')
  assert.equal(granted.limit?.data, DATA_LIMIT)
  const dialer = await clientNode()
  const viaTight = multiaddr(`${tightAddr.toString()}/p2p-circuit/p2p/${us}`)
  const conn = await dialer.dial(viaTight)
  const circuit = await waitEvent((e) => e.event === 'circuit_inbound' && e.relay === tight.peerId.toString(), 'limited circuit')
  assert.equal(circuit.limit?.data, DATA_LIMIT)
  // The request gets through; the relay ends the circuit on our answer. (On
  // this connection: dialling the address again makes js open a second
  // circuit and drop it as a duplicate.)
  try {
    const stream = await conn.newStream(RR, { runOnLimitedConnection: true })
    await exchange(stream, 'x'.repeat(REQUEST_SIZE))
  } catch {}
  const req = await waitEvent((e) => e.event === 'rr_request' && e.peer === dialer.peerId.toString(), 'the request on our side')
  assert.equal(req.text.length, REQUEST_SIZE)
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

await cpp.stop()
await Promise.all([renewing.stop(), relay.stop(), tight.stop(), jsDialer.stop(), jsListener.stop()])
process.exit(anyFailed() ? 1 : 0)

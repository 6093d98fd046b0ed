// Request-response against js-libp2p on a test protocol: one stream per
// request, the request written and the writing side closed, the answer read
// to the end; CBOR payloads both ways; requests over 1 MiB and responses
// over 10 MiB fail on the side that reads them; a silent js handler gives
// our time-out. The C++ side is netstack/tools/netstack_routing_peer.
//
// An exchange's time-out covers moving its bytes, so the peer that moves
// megabytes has one derived from the largest exchange at a floor rate a
// loaded machine keeps; the time-out itself is checked on a second peer
// with a short one, so that step does not wait long.
import assert from 'node:assert/strict'
import { createLibp2p } from 'libp2p'
import { identify } from '@libp2p/identify'
import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromString } from '@libp2p/peer-id'
import * as cbor from 'cborg'
import { startTool, step, anyFailed } from './lib/peer.mjs'
import { tcpNodeOptions, readAll, writeAll } from './lib/js_side.mjs'

const RR = '/test/rr/1.0.0'
const MAX_REQUEST = 1024 * 1024
const MAX_RESPONSE = 10 * 1024 * 1024
const SHORT_TIMEOUT_MS = 1500
const FLOOR_BYTES_PER_MS = 1024  // 1 MiB/s
const BULK_TIMEOUT_MS = SHORT_TIMEOUT_MS + Math.ceil(2 * MAX_RESPONSE / FLOOR_BYTES_PER_MS)

const rrPeer = (timeoutMs) => startTool('netstack_routing_peer', ['--rr-protocol', RR, '--rr-timeout-ms', String(timeoutMs)])
const cpp = rrPeer(BULK_TIMEOUT_MS)
const quick = rrPeer(SHORT_TIMEOUT_MS)
const { wait: waitEvent, send } = cpp
const hex = (bytes) => Buffer.from(bytes).toString('hex')
const unhex = (s) => new Uint8Array(Buffer.from(s, 'hex'))

// --- js side ---
let handlerMode = 'cbor'  // cbor | big | silent
const handlerLog = []
const node = await createLibp2p(tcpNodeOptions({ services: { identify: identify() } }))
await node.handle(RR, async (stream) => {
  let request
  try {
    request = await readAll(stream, MAX_REQUEST)
  } catch (e) {
    handlerLog.push({ tooLarge: true })
    stream.abort(e)
    return
  }
  handlerLog.push({ size: request.length })
  if (handlerMode === 'silent') return  // never answers
  const answer = handlerMode === 'big'
    ? new Uint8Array(MAX_RESPONSE + 1)
    : cbor.encode({ from: 'js', echo: request.length <= 4096 ? cbor.decode(request) : request.length })
  await writeAll(stream, answer)
  await stream.close()
}, { maxInboundStreams: 256 })

// js asks us; resolves with the answer bytes or rejects.
async function jsRequest (peer, bytes, maxResponse = MAX_RESPONSE) {
  const stream = await node.dialProtocol(peer, RR)
  const reading = readAll(stream, maxResponse).catch(e => { stream.abort(e); throw e })
  await writeAll(stream, bytes)
  await stream.close().catch(() => {})
  return reading
}

try {
  const ours = await waitEvent(e => e.event === 'listening', 'listening')
  const ourId = peerIdFromString(ours.peer)
  await node.dial(multiaddr(`${ours.addrs[0]}/p2p/${ours.peer}`))
  const js = node.peerId.toString()

  await step('js asks us in CBOR and gets our answer', async () => {
    const value = { hello: 'ostrel', n: 1, list: [1, 2, 3] }
    const answer = await jsRequest(ourId, cbor.encode(value))
    assert.deepEqual(cbor.decode(answer), value)  // our peer echoes
    const seen = await waitEvent(e => e.event === 'rr_request' && e.peer === js, 'rr_request')
    assert.deepEqual(cbor.decode(unhex(seen.hex)), value)
    await waitEvent(e => e.event === 'rr_response_sent' && e.id === seen.id, 'response sent')
  })

  await step('we ask js in CBOR, many at once', async () => {
    const ids = new Map()
    for (let i = 0; i < 32; i++) {
      send(`rr_send ${js} hex ${hex(cbor.encode({ q: 'ping', i }))}`)
      const sent = await waitEvent(e => e.event === 'rr_sent', 'rr_sent')
      ids.set(sent.id, i)
    }
    for (const [id, i] of ids) {
      const r = await waitEvent(e => e.event === 'rr_response' && e.id === id, `response ${id}`)
      assert.deepEqual(cbor.decode(unhex(r.hex)), { from: 'js', echo: { q: 'ping', i } })
    }
  })

  await step('a request of exactly 1 MiB passes; one byte more fails at js, the reader', async () => {
    handlerLog.length = 0
    send(`rr_send ${js} size ${MAX_REQUEST}`)
    let sent = await waitEvent(e => e.event === 'rr_sent', 'rr_sent')
    // js answers a large request with its length.
    const ok = await waitEvent(e => e.event === 'rr_response' && e.id === sent.id, 'answer')
    assert.deepEqual(cbor.decode(unhex(ok.hex)), { from: 'js', echo: MAX_REQUEST })
    assert.equal(handlerLog[0]?.size, MAX_REQUEST, JSON.stringify(handlerLog))
    handlerLog.length = 0
    send(`rr_send ${js} size ${MAX_REQUEST + 1}`)
    sent = await waitEvent(e => e.event === 'rr_sent', 'rr_sent')
    await waitEvent(e => e.event === 'rr_outbound_failure' && e.id === sent.id, 'failure')
    assert.deepEqual(handlerLog, [{ tooLarge: true }])
  })

  await step('a response over 10 MiB from js fails here, the reader', async () => {
    handlerMode = 'big'
    send(`rr_send ${js} hex ${hex(cbor.encode('big please'))}`)
    const sent = await waitEvent(e => e.event === 'rr_sent', 'rr_sent')
    const f = await waitEvent(e => e.event === 'rr_outbound_failure' && e.id === sent.id, 'failure')
    assert.match(f.error, /too large/)
    handlerMode = 'cbor'
  })

  await step('a request over 1 MiB from js fails here, the reader', async () => {
    await assert.rejects(jsRequest(ourId, new Uint8Array(MAX_REQUEST + 1)))
    const f = await waitEvent(e => e.event === 'rr_inbound_failure', 'inbound failure')
    assert.match(f.error, /too large/)
  })

  await step('a response over 10 MiB from us fails at js, the reader', async () => {
    send(`rr_mode size ${MAX_RESPONSE + 1}`)
    await assert.rejects(jsRequest(ourId, cbor.encode('big please')), /more than/)
    send(`rr_mode size ${MAX_RESPONSE}`)
    const exact = await jsRequest(ourId, cbor.encode('exactly the limit'))
    assert.equal(exact.length, MAX_RESPONSE)
    send('rr_mode echo')
  })

  await step('a silent js handler gives our time-out', async () => {
    handlerMode = 'silent'
    const ours = await quick.wait(e => e.event === 'listening', 'listening')
    await node.dial(multiaddr(`${ours.addrs[0]}/p2p/${ours.peer}`))
    quick.send(`rr_send ${js} hex ${hex(cbor.encode({ q: 'anyone?' }))}`)
    const sent = await quick.wait(e => e.event === 'rr_sent', 'rr_sent')
    const f = await quick.wait(e => e.event === 'rr_outbound_failure' && e.id === sent.id, 'time-out')
    assert.match(f.error, /timed out/)
    handlerMode = 'cbor'
  })
} finally {
  await Promise.all([cpp.stop(), quick.stop(), node.stop()])
}
process.exit(anyFailed() ? 1 : 0)

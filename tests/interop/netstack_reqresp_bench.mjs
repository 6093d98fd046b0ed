// The js side of bench/netstack_reqresp_bench.cpp: two js-libp2p nodes (TCP,
// Noise, yamux) on loopback; one stream per request, a 32-byte request
// written and closed, the echo read to the end. Prints one JSON line with
// the seconds ROUND_TRIPS round trips took at 1 and at 64 in flight:
//   { "seconds_1": ..., "seconds_64": ... }
import { createLibp2p } from 'libp2p'
import { tcpNodeOptions, readAll } from './lib/js_side.mjs'

const ROUND_TRIPS = Number(process.env.ROUND_TRIPS ?? 20000)
const PROTOCOL = '/bench/rr/1.0.0'

const server = await createLibp2p(tcpNodeOptions())
const client = await createLibp2p(tcpNodeOptions())
await server.handle(PROTOCOL, async (stream) => {
  const request = await readAll(stream)
  stream.send(request)
  await stream.close()
}, { maxInboundStreams: 256 })
const conn = await client.dial(server.getMultiaddrs()[0])
const payload = new Uint8Array(32).fill(0x42)

async function roundTrip () {
  const stream = await conn.newStream(PROTOCOL, { maxOutboundStreams: 256 })
  const reading = readAll(stream)
  stream.send(payload)
  await stream.close()
  await reading
}

async function run (inFlight, count = ROUND_TRIPS) {
  let remaining = count
  const worker = async () => { while (remaining-- > 0) await roundTrip() }
  const start = process.hrtime.bigint()
  await Promise.all(Array.from({ length: inFlight }, worker))
  return Number(process.hrtime.bigint() - start) / 1e9
}

await run(1, 200)  // warm-up
const result = { seconds_1: await run(1), seconds_64: await run(64) }
console.log(JSON.stringify(result))
await client.stop()
await server.stop()
process.exit(0)

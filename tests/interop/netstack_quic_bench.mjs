// The js side of bench/netstack_quic_bench.cpp: two js-libp2p nodes with
// @chainsafe/libp2p-quic on loopback. Prints one JSON line:
//   { "bulk_bytes_per_second": ..., "connect_seconds": ... }
// bulk: one stream carrying BULK_BYTES (default 64 MiB), timed from the first
// write until the receiver has read all of it and closed its side.
// connect: mean time of CONNECTS fresh dials (handshake done), each closed after.
import { createLibp2p } from 'libp2p'
import { quic } from '@chainsafe/libp2p-quic'
import { manyConnections } from './lib/js_side.mjs'

const BULK = Number(process.env.BULK_BYTES ?? 64 * 1024 * 1024)
const CONNECTS = Number(process.env.CONNECTS ?? 50)
const PROTOCOL = '/bench/1.0.0'

const options = () => ({
  addresses: { listen: ['/ip4/127.0.0.1/udp/0/quic-v1'] },
  transports: [quic()],
  connectionManager: manyConnections
})
const a = await createLibp2p(options())
const b = await createLibp2p(options())
await b.handle(PROTOCOL, async (stream) => {
  for await (const chunk of stream) { void chunk }
  await stream.close()
}, { maxInboundStreams: 256 })
const target = b.getMultiaddrs()[0]

// connect
let total = 0
for (let i = 0; i < CONNECTS; i++) {
  const start = process.hrtime.bigint()
  const conn = await a.dial(target)
  total += Number(process.hrtime.bigint() - start)
  await conn.close()
}
const connectSeconds = total / CONNECTS / 1e9

// bulk
const conn = await a.dial(target)
const stream = await conn.newStream(PROTOCOL)
const chunk = new Uint8Array(64 * 1024).fill(0x5a)
const start = process.hrtime.bigint()
for (let sent = 0; sent < BULK; sent += chunk.length) {
  if (!stream.send(chunk)) await stream.onDrain()
}
await stream.close()
for await (const c of stream) { void c }
const seconds = Number(process.hrtime.bigint() - start) / 1e9

console.log(JSON.stringify({ bulk_bytes_per_second: BULK / seconds, connect_seconds: connectSeconds }))
await a.stop()
await b.stop()
process.exit(0)

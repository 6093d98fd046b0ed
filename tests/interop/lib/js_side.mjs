// What the js-libp2p side of the tests and benchmarks shares: node options
// with connection limits high enough for many streams and dials, reading and
// writing whole streams, and the "/echo/1.0.0" protocol.
import assert from 'node:assert/strict'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'

export const ECHO = '/echo/1.0.0'

// connectionManager options that let many connections in at once.
export const manyConnections = { maxConnections: 1000, inboundConnectionThreshold: 1000, maxIncomingPendingConnections: 1000 }

// createLibp2p options for a node on loopback TCP with Noise and yamux;
// `extra` adds to them or replaces them.
export const tcpNodeOptions = (extra = {}) => ({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  connectionManager: manyConnections,
  ...extra
})

// The bytes of a chunk read from a stream (a Uint8ArrayList or a Uint8Array).
export const bytesOf = (chunk) => (chunk.subarray ? chunk.subarray() : chunk)

// `size` bytes of the pattern both sides of the echo tests use.
export const pattern = (size, seed = 7) => new Uint8Array(size).map((_, i) => (i * 31 + seed) & 0xff)

// Reads a stream to its end into one Buffer; throws past `max` bytes.
export async function readAll (stream, max = Infinity) {
  const parts = []
  let n = 0
  for await (const chunk of stream) {
    const b = bytesOf(chunk)
    n += b.length
    if (n > max) throw new Error(`more than ${max} bytes`)
    parts.push(b)
  }
  return Buffer.concat(parts, n)
}

// Writes `bytes` in 64 KiB pieces, waiting whenever the stream asks to.
export async function writeAll (stream, bytes) {
  for (let off = 0; off < bytes.length; off += 64 * 1024) {
    if (!stream.send(bytes.subarray(off, off + 64 * 1024))) await stream.onDrain()
  }
}

// Serves an echo stream: writes back what it reads, then closes.
export async function echoHandler (stream) {
  for await (const chunk of stream) {
    if (!stream.send(bytesOf(chunk))) await stream.onDrain()
  }
  await stream.close()
}

// Sends `size` pattern bytes on a new echo stream of `node` to `peer` while
// reading them back; fails unless the same bytes come back.
export async function jsEcho (node, peer, size, { seed = 7, maxOutboundStreams = 256 } = {}) {
  const stream = await node.dialProtocol(peer, ECHO, { maxOutboundStreams })
  await echoOver(stream, size, seed)
}

// `count` echo streams at once: all are opened (protocol agreed) before any
// data flows, so no stream's negotiation waits behind the others' bytes.
export async function jsEchoMany (node, peer, count, size, { maxOutboundStreams = 256 } = {}) {
  const streams = await Promise.all(Array.from({ length: count }, () => node.dialProtocol(peer, ECHO, { maxOutboundStreams })))
  await Promise.all(streams.map((stream) => echoOver(stream, size, 7)))
}

async function echoOver (stream, size, seed) {
  const data = pattern(size, seed)
  const reading = readAll(stream)
  try {
    await writeAll(stream, data)
    await stream.close()
  } catch (e) {
    reading.catch(() => {})  // the write's error is the one to report
    throw e
  }
  const back = await reading
  assert.equal(back.length, size, 'echo length differs')
  assert.equal(Buffer.compare(back, Buffer.from(data)), 0, 'echo differs')
}

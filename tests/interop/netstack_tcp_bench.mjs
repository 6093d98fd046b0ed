// The js side of bench/netstack_tcp_bench.cpp: two js-libp2p nodes (TCP +
// Noise + yamux) on loopback, each in its own process: this one dials, a
// child started with the argument "serve" listens. Prints one JSON line:
//   { "bulk_bytes_per_second": ..., "bulk_cpu_bytes_per_second": ...,
//     "connect_seconds": ..., "rtt_seconds": ... }
// bulk: one stream carrying BULK_BYTES (default 64 MiB) in 64 KiB writes,
// timed from the first write until the listener has read all of it and
// closed its side. bulk_cpu: the same bytes over the CPU time (user + system)
// of the busier of the two processes during the transfer.
// connect: mean time of CONNECTS fresh dials (TCP, Noise, yamux and the
// multistream negotiations done), each closed after.
// rtt: mean time of ROUNDS 1 KiB request/response round trips on one stream.
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { multiaddr } from '@multiformats/multiaddr'
import { bytesOf } from './lib/js_side.mjs'

const BULK = Number(process.env.BULK_BYTES ?? 64 * 1024 * 1024)
const CONNECTS = Number(process.env.CONNECTS ?? 200)
const ROUNDS = Number(process.env.ROUNDS ?? 2000)
const BULK_PROTOCOL = '/bulk/1'
const ECHO_PROTOCOL = '/echo/1'

const options = (listen) => ({
  addresses: { listen },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  connectionManager: {
    maxConnections: 100000,
    inboundConnectionThreshold: 100000,
    maxIncomingPendingConnections: 100000,
    maxParallelDials: 1000
  },
  connectionMonitor: { enabled: false }
})

if (process.argv[2] === 'serve') {
  const node = await createLibp2p(options(['/ip4/127.0.0.1/tcp/0']))
  // Reports the CPU time the drain took, on stdout.
  await node.handle(BULK_PROTOCOL, async (stream) => {
    const cpu = process.cpuUsage()
    for await (const chunk of stream) { void chunk }
    await stream.close()
    const used = process.cpuUsage(cpu)
    console.log(JSON.stringify({ cpu_seconds: (used.user + used.system) / 1e6 }))
  }, { maxInboundStreams: 1024 })
  await node.handle(ECHO_PROTOCOL, async (stream) => {
    for await (const chunk of stream) {
      if (!stream.send(bytesOf(chunk))) await stream.onDrain()
    }
    await stream.close()
  }, { maxInboundStreams: 1024 })
  console.log(node.getMultiaddrs()[0].toString())
  // Ends when the parent closes stdin.
  process.stdin.resume()
  process.stdin.on('end', async () => { await node.stop(); process.exit(0) })
} else {
  // SERVE_CPU: pin the listening process to that core (with taskset).
  const serveArgs = [process.execPath, fileURLToPath(import.meta.url), 'serve']
  const pinned = process.env.SERVE_CPU ? ['taskset', '-c', process.env.SERVE_CPU, ...serveArgs] : serveArgs
  const child = spawn(pinned[0], pinned.slice(1), { stdio: ['pipe', 'pipe', 'inherit'] })
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]()
  const target = multiaddr((await lines.next()).value)
  const node = await createLibp2p(options([]))
  const elapsed = (start) => Number(process.hrtime.bigint() - start) / 1e9

  // connect (one warm-up dial first)
  await (await node.dial(target)).close()
  let total = 0
  for (let i = 0; i < CONNECTS; i++) {
    const start = process.hrtime.bigint()
    const conn = await node.dial(target)
    total += elapsed(start)
    await conn.close()
  }
  const connectSeconds = total / CONNECTS

  const conn = await node.dial(target)

  // bulk
  const bulk = await conn.newStream(BULK_PROTOCOL)
  const chunk = new Uint8Array(64 * 1024).fill(0x5a)
  const cpu = process.cpuUsage()
  let start = process.hrtime.bigint()
  for (let sent = 0; sent < BULK; sent += chunk.length) {
    if (!bulk.send(chunk)) await bulk.onDrain()
  }
  await bulk.close()
  for await (const c of bulk) { void c }
  const bulkSeconds = elapsed(start)
  const used = process.cpuUsage(cpu)
  const senderCpu = (used.user + used.system) / 1e6
  const receiverCpu = JSON.parse((await lines.next()).value).cpu_seconds

  // rtt: 1 KiB out, the same 1 KiB back, one round at a time
  const echo = await conn.newStream(ECHO_PROTOCOL)
  const replies = echo[Symbol.asyncIterator]()
  const request = new Uint8Array(1024).fill(1)
  const round = async () => {
    if (!echo.send(request)) await echo.onDrain()
    for (let got = 0; got < request.length;) {
      const r = await replies.next()
      if (r.done) throw new Error('echo stream ended early')
      got += bytesOf(r.value).length
    }
  }
  for (let i = 0; i < 100; i++) await round()
  start = process.hrtime.bigint()
  for (let i = 0; i < ROUNDS; i++) await round()
  const rttSeconds = elapsed(start) / ROUNDS

  console.log(JSON.stringify({
    bulk_bytes_per_second: BULK / bulkSeconds,
    bulk_cpu_bytes_per_second: BULK / Math.max(senderCpu, receiverCpu),
    connect_seconds: connectSeconds,
    rtt_seconds: rttSeconds
  }))
  await node.stop()
  child.stdin.end()
  await new Promise((resolve) => child.on('exit', resolve))
  process.exit(0)
}

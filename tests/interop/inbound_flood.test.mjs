// The real program, given few open files (soft 128, hard 256), is flooded on
// its libp2p TCP port by a peer that is nobody's contact: js-libp2p nodes
// with fresh peer ids, more than its inbound connections may be, finish
// their handshakes and stay connected, then more idle TCP sockets than its
// open-file limit are opened and kept. Through it all the page's bridge
// answers commands within a second; the program keeps no more inbound
// connections than half its open files, closes every idle socket past its
// 64 handshakes at once (and those in a handshake when it times out), and
// its log grows by less than 1 MiB. Afterwards, with the flood still
// connected, it reaches a contact (a second program) and they exchange
// messages both ways.
import { test, after } from 'node:test'
import assert from 'node:assert/strict'
import net from 'node:net'
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { Worker } from 'node:worker_threads'
import { createLibp2p } from 'libp2p'
import { multiaddr } from '@multiformats/multiaddr'
import { tcpNodeOptions } from './lib/js_side.mjs'

process.env.OSTREL_BIN ??= `${process.env.OSTREL_BINARY_DIR ?? '../../build'}/src/ostrel`
const { Instance, stopAll, until } = await import('../e2e/lib/instance.mjs')
const { befriend, loopbackAddress } = await import('../e2e/lib/chat.mjs')

const kPeers = 160 // fresh peer ids: more than the 128 inbound connections 256 open files allow
const kSockets = 300 // idle sockets: more than the open-file limit itself
const kInboundCap = 128
const kUpgrades = 64

const instances = []
const jsNodes = []
const sockets = []
after(async () => {
  for (const s of sockets) s.destroy()
  await Promise.allSettled(jsNodes.map((n) => n.stop()))
  await stopAll(instances)
})

const logBytes = (i) => {
  const dir = join(i.env.XDG_DATA_HOME, 'io.ostrel.desktop', 'logs')
  return readdirSync(dir).reduce((n, f) => n + statSync(join(dir, f)).size, 0)
}
const procField = (pid, file, pattern) => readFileSync(`/proc/${pid}/${file}`, 'utf8').match(pattern)?.[1]

// Runs commands on the bridge one after another, on a thread of its own so
// that the flood's work here does not delay them, until stop(), which
// answers the time each took, in ms.
const samplerCode = `
const { parentPort, workerData } = require('node:worker_threads')
const { request, Agent } = require(workerData.undici)
const dispatcher = workerData.socketPath ? new Agent({ connect: { socketPath: workerData.socketPath } }) : undefined
let running = true
parentPort.on('message', () => { running = false })
;(async () => {
  const times = []
  while (running) {
    const t = performance.now()
    const res = await request(workerData.address + '/ipc/get_network_stats', {
      method: 'POST', body: '{}', dispatcher,
      headers: { Authorization: 'Bearer ' + workerData.token, 'Content-Type': 'application/json' },
    })
    await res.body.text()
    if (res.statusCode !== 200) throw new Error('get_network_stats answered ' + res.statusCode)
    times.push(performance.now() - t)
    await new Promise((resolve) => setTimeout(resolve, 10))
  }
  parentPort.postMessage(times)
})()
`
function sampleBridge (i) {
  const worker = new Worker(samplerCode, {
    eval: true,
    workerData: {
      undici: join(import.meta.dirname, 'node_modules', 'undici'),
      address: i.bridge.address,
      token: i.bridge.token,
      socketPath: i.socketPath,
    },
  })
  const result = new Promise((resolve, reject) => {
    worker.once('message', resolve)
    worker.once('error', reject)
  })
  return {
    stop: async () => {
      worker.postMessage('stop')
      const times = await result
      await worker.terminate()
      return times
    },
  }
}

test('a flood of inbound connections leaves the bridge, the log and contacts alone', async () => {
  const env = { OSTREL_PUBLIC_RELAYS: '' }
  const a = new Instance({ name: 'flood-a', env, prefix: ['prlimit', '--nofile=128:256'] })
  const b = new Instance({ name: 'flood-b', env })
  instances.push(a, b)
  await Promise.all([a.start(), b.start()])
  const infoA = await a.call('create_identity', { request: { displayName: 'A', passphrase: 'pass A' } })
  const infoB = await b.call('create_identity', { request: { displayName: 'B', passphrase: 'pass B' } })
  await befriend(a, infoB)
  await befriend(b, infoA)
  await Promise.all([a.call('start_network'), b.call('start_network')])
  const aAddress = await loopbackAddress(a)
  const port = Number(aAddress.split('/')[4])

  // The program raised its soft limit to the hard one.
  assert.equal(procField(a.proc.pid, 'limits', /Max open files\s+(\d+)/), '256')

  const logBefore = logBytes(a)
  const bridge = sampleBridge(a)

  // Fresh peer ids, a few dozen handshakes at a time.
  let connected = 0
  let refused = 0
  for (let i = 0; i < kPeers; i += 40) {
    const batch = await Promise.all(Array.from({ length: Math.min(40, kPeers - i) },
      () => createLibp2p(tcpNodeOptions({ addresses: { listen: [] } }))))
    jsNodes.push(...batch)
    const results = await Promise.allSettled(batch.map((n) => n.dial(multiaddr(aAddress))))
    for (const r of results) r.status === 'fulfilled' ? ++connected : ++refused
  }
  assert.equal(connected + refused, kPeers)

  // Idle sockets that never say a word: the program closes each at once.
  let closedByProgram = 0
  for (let i = 0; i < kSockets; ++i) {
    const s = net.connect(port, '127.0.0.1')
    let ended = false
    const byProgram = () => { if (!ended) { ended = true; ++closedByProgram } }
    s.on('end', () => { byProgram(); s.end() })
    s.on('error', byProgram)
    sockets.push(s)
  }
  // Those past the handshakes at once, well before the 10 s an upgrade may
  // take; the rest when that runs out.
  await until('the idle sockets past the handshakes closed', () => closedByProgram >= kSockets - kUpgrades, 8000)
  await until('every idle socket closed by the program', () => closedByProgram === kSockets, 15000)

  // Handshakes past the bound went through, and then were closed.
  const flooders = new Set(jsNodes.map((n) => n.peerId.toString()))
  const inFromFlood = (await a.call('get_connected_peers')).filter((p) => flooders.has(p.peerId)).length
  assert.ok(inFromFlood <= kInboundCap, `${inFromFlood} flood peers held`)
  const times = (await bridge.stop()).sort((x, y) => x - y)
  const median = times[Math.floor(times.length / 2)]
  const max = times[times.length - 1]
  const grown = logBytes(a) - logBefore
  const rssPeakKiB = Number(procField(a.proc.pid, 'status', /VmHWM:\s+(\d+) kB/))
  console.log(`flood: ${connected} handshakes in, ${refused} refused, ${inFromFlood} held; ${kSockets} idle sockets closed; ` +
    `bridge ${times.length} commands, median ${median.toFixed(1)} ms, max ${max.toFixed(1)} ms; ` +
    `log +${grown} bytes; RSS peak ${(rssPeakKiB / 1024).toFixed(1)} MiB`)
  assert.ok(max < 1000, `a bridge command took ${max} ms`)
  assert.ok(grown < 1024 * 1024, `the log grew by ${grown} bytes`)

  // With the flood still connected: A reaches its contact B (our own dials
  // do not count against the inbound bound), and they talk both ways.
  await a.call('connect_to_peer', { multiaddr: await loopbackAddress(b) })
  await a.call('send_message', { peerId: infoB.peerId, content: 'through the flood' })
  await until('A\'s message on B', async () =>
    (await b.call('get_messages', { peerId: infoA.peerId })).some((m) => m.content === 'through the flood'))
  await b.call('send_message', { peerId: infoA.peerId, content: 'and back' })
  await until('B\'s answer on A', async () =>
    (await a.call('get_messages', { peerId: infoB.peerId })).some((m) => m.content === 'and back'))
})

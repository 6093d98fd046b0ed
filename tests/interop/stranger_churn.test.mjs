// A thousand js-libp2p nodes with fresh peer ids connect to the real program,
// are identified and pinged by it, and leave. Lines about strangers share
// one budget: the log grows by little, and a count line reports the lines
// left out. The count's interval is shortened to a few seconds here.
import { test, after } from 'node:test'
import assert from 'node:assert/strict'
import { createLibp2p } from 'libp2p'
import { identify } from '@libp2p/identify'
import { multiaddr } from '@multiformats/multiaddr'
import { tcpNodeOptions, bytesOf } from './lib/js_side.mjs'

process.env.OSTREL_BIN ??= `${process.env.OSTREL_BINARY_DIR ?? '../../build'}/src/ostrel`
const { Instance, stopAll, until } = await import('../e2e/lib/instance.mjs')
const { loopbackAddress } = await import('../e2e/lib/chat.mjs')
const { logOf } = await import('../e2e/lib/program_files.mjs')

const kPeers = 1000
const kAtOnce = 50
const kIntervalMs = 3000
const PING = '/ipfs/ping/1.0.0'

const instances = []
after(() => stopAll(instances))

const logBytes = (i) => Buffer.byteLength(logOf(i))
const logLines = (i) => logOf(i).split('\n').filter(Boolean).map((l) => JSON.parse(l))
const kCount = /^(\d+) more lines? about strangers suppressed$/

// One stranger: connects, answers the program's identify (its identify
// service) and ping (counted here), and leaves once it was pinged.
async function stranger (address) {
  const node = await createLibp2p(tcpNodeOptions({ addresses: { listen: [] }, services: { identify: identify() } }))
  let pinged
  const wasPinged = new Promise((resolve) => { pinged = resolve })
  await node.handle(PING, async (stream) => {
    for await (const chunk of stream) {
      pinged()
      if (!stream.send(bytesOf(chunk))) await stream.onDrain()
    }
    await stream.close()
  })
  let timer
  try {
    await node.dial(multiaddr(address))
    await Promise.race([wasPinged, new Promise((resolve, reject) => {
      timer = setTimeout(() => reject(new Error('not pinged within 20 s')), 20000)
    })])
    // Time for the echo to reach the program.
    await new Promise((resolve) => setTimeout(resolve, 300))
  } finally {
    clearTimeout(timer)
    await node.stop()
  }
}

test('fresh peer ids connecting and leaving share one log budget', async () => {
  const a = new Instance({
    name: 'churn',
    env: { OSTREL_PUBLIC_RELAYS: '', OSTREL_STRANGER_LOG_INTERVAL_MS: String(kIntervalMs) },
  })
  instances.push(a)
  await a.start()
  await a.call('create_identity', { request: { displayName: 'A', passphrase: 'pass A' } })
  // Programs of other tests on this machine stay out of its log.
  await a.call('set_local_discovery', { enabled: false })
  await a.call('start_network')
  const address = await loopbackAddress(a)

  const linesBefore = logLines(a).length
  const bytesBefore = logBytes(a)
  const started = performance.now()
  // A handshake that fails on this busy machine is tried again by another
  // fresh node; each try that reached the program adds its lines.
  const failures = []
  const tryStranger = async () => {
    for (let attempt = 0; ; ++attempt) {
      try {
        return await stranger(address)
      } catch (e) {
        failures.push(e.message)
        if (attempt === 2) throw e
      }
    }
  }
  for (let i = 0; i < kPeers; i += kAtOnce) {
    await Promise.all(Array.from({ length: Math.min(kAtOnce, kPeers - i) }, tryStranger))
  }
  const churnSeconds = (performance.now() - started) / 1000
  await until('no stranger left connected', async () => (await a.call('get_connected_peers')).length === 0, 20000)

  // The last window's count is written within an interval and a half of its end.
  let lines = []
  await until('the count line after the churn', () => {
    lines = logLines(a).slice(linesBefore)
    return kCount.test(lines.at(-1)?.fields.message ?? '')
  }, 4 * kIntervalMs + 10000)
  const grown = logBytes(a) - bytesBefore

  // Every line about the strangers is written or counted: an arrival and a
  // departure, each logged by the service and as a page event, one identify
  // and one ping each; on a busy machine a stranger may leave before its
  // ping's echo is read, and that ping is never logged as done.
  const counted = lines.map((l) => Number(kCount.exec(l.fields.message)?.[1] ?? 0)).reduce((x, y) => x + y, 0)
  const written = lines.filter((l) => /^(Connected to peer|Disconnected from peer|Ping to|Identified peer|Network event: Peer(Dis)?[Cc]onnected)/
    .test(l.fields.message)).length
  console.log(`churn: ${kPeers} fresh ids in ${churnSeconds.toFixed(1)} s (${failures.length} tries again: ` +
    `${[...new Set(failures)].join(', ')}); log +${grown} bytes, ` +
    `${lines.length} lines (${written} about strangers written, ${counted} counted)`)
  assert.ok(failures.length < kPeers / 10, `${failures.length} tries failed`)
  assert.ok(written + counted >= 5 * kPeers && written + counted <= 6 * (kPeers + failures.length),
    `${written + counted} lines about strangers`)
  assert.ok(grown < 256 * 1024, `the log grew by ${grown} bytes`)
  assert.match(lines.at(-1).fields.message, kCount)
})

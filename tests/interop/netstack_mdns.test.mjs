// Our mDNS against js-libp2p's (@libp2p/mdns): each side discovers the
// other's address; our entry for the js peer expires once it stops (after
// the 120 s time-to-live js announces). Multicast never leaves this
// machine: the test re-runs itself inside a fresh network namespace whose
// only interface is loopback with multicast switched on. The C++ side is
// netstack/tools/netstack_routing_peer --mdns.
import { spawn, spawnSync } from 'node:child_process'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'
import assert from 'node:assert/strict'

if (!process.env.OSTREL_MDNS_NETNS) {
  const ns = `ostrel-mdns-${process.pid}`
  const ip = (...args) => spawnSync('ip', args, { stdio: 'inherit' }).status === 0
  if (!ip('netns', 'add', ns)) {
    console.log('not ok - cannot create a network namespace (needs root and ip(8))')
    process.exit(1)
  }
  let status = 1
  try {
    if (ip('netns', 'exec', ns, 'ip', 'link', 'set', 'lo', 'up') &&
        ip('netns', 'exec', ns, 'ip', 'link', 'set', 'lo', 'multicast', 'on') &&
        ip('netns', 'exec', ns, 'ip', 'route', 'add', '224.0.0.0/4', 'dev', 'lo')) {
      status = spawnSync('ip', ['netns', 'exec', ns, process.execPath, fileURLToPath(import.meta.url)], {
        stdio: 'inherit',
        env: { ...process.env, OSTREL_MDNS_NETNS: ns }
      }).status ?? 1
    }
  } finally {
    ip('netns', 'del', ns)
  }
  process.exit(status)
}

const { createLibp2p } = await import('libp2p')
const { tcp } = await import('@libp2p/tcp')
const { noise } = await import('@chainsafe/libp2p-noise')
const { yamux } = await import('@chainsafe/libp2p-yamux')
const { identify } = await import('@libp2p/identify')
const { mdns } = await import('@libp2p/mdns')

const bin = `${process.env.OSTREL_BINARY_DIR ?? '../../build'}/netstack/netstack_routing_peer`
const child = spawn(bin, ['--mdns'], { stdio: ['pipe', 'pipe', 'inherit'] })
const events = []
const waiters = []
createInterface({ input: child.stdout }).on('line', (line) => {
  const e = JSON.parse(line)
  events.push(e)
  for (const w of [...waiters]) if (w.pred(e)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(e) }
})
function waitEvent (pred, what, ms = 30000) {
  const found = events.find(pred)
  if (found) { events.splice(events.indexOf(found), 1); return Promise.resolve(found) }
  return new Promise((resolve, reject) => {
    const w = { pred, resolve: (e) => { clearTimeout(t); events.splice(events.indexOf(e), 1); resolve(e) } }
    const t = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms)
    waiters.push(w)
  })
}
const send = (cmd) => child.stdin.write(cmd + '\n')

let failed = false
async function step (name, fn) {
  try { await fn(); console.log(`ok - ${name}`) } catch (e) { failed = true; console.log(`not ok - ${name}: ${e.stack}`) }
}

const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: { identify: identify() },
  peerDiscovery: [mdns({ interval: 2000 })]
})
const jsFound = []
node.addEventListener('peer:discovery', (e) => jsFound.push(e.detail))
let jsStopped = false

try {
  const ours = await waitEvent(e => e.event === 'listening', 'listening')
  const jsId = node.peerId.toString()
  const jsAddr = node.getMultiaddrs()[0].toString().replace(/\/p2p\/.*$/, '')

  await step('we discover the js peer and its address', async () => {
    const d = await waitEvent(e => e.event === 'mdns_discovered' && e.peer === jsId && e.addr === jsAddr, 'discovery')
    assert.equal(d.addr, jsAddr)
  })

  await step('js discovers us and our address', async () => {
    const end = Date.now() + 30000
    while (!jsFound.some(p => p.id.toString() === ours.peer)) {
      if (Date.now() > end) throw new Error('js did not discover us')
      await new Promise(resolve => setTimeout(resolve, 100))
    }
    const found = jsFound.find(p => p.id.toString() === ours.peer)
    assert.ok(found.multiaddrs.some(a => a.toString() === ours.addrs[0]), found.multiaddrs.map(String).join(' '))
  })

  await step('our entry for js expires after js stops', async () => {
    await node.stop()
    jsStopped = true
    const gone = await waitEvent(e => e.event === 'mdns_expired' && e.peer === jsId, 'expiry', 150000)
    assert.equal(gone.addr, jsAddr)
  })
} finally {
  send('quit')
  if (!jsStopped) await node.stop()
  await new Promise(resolve => { child.on('exit', resolve); setTimeout(() => { child.kill(); resolve() }, 3000) })
}
process.exit(failed ? 1 : 0)

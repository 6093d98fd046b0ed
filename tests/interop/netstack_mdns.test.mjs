// Our mDNS against js-libp2p's (@libp2p/mdns): each side discovers the
// other's address; our entry for the js peer expires once it stops (after
// the 120 s time-to-live js announces). Multicast never leaves this
// machine: the test re-runs itself inside a fresh network namespace whose
// only interface is loopback with multicast switched on. The C++ side is
// netstack/tools/netstack_routing_peer --mdns.
import { spawnSync } from 'node:child_process'
import { fileURLToPath } from 'node:url'
import assert from 'node:assert/strict'
import { startTool, step, anyFailed } from './lib/peer.mjs'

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
const { tcpNodeOptions } = await import('./lib/js_side.mjs')
const { identify } = await import('@libp2p/identify')
const { mdns } = await import('@libp2p/mdns')

const cpp = startTool('netstack_routing_peer', ['--mdns'])
const { wait: waitEvent } = cpp

const node = await createLibp2p(tcpNodeOptions({ services: { identify: identify() }, peerDiscovery: [mdns({ interval: 2000 })] }))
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
  await Promise.all([cpp.stop(), jsStopped || node.stop()])
}
process.exit(anyFailed() ? 1 : 0)

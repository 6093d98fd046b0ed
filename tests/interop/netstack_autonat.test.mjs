// Our AutoNAT client and server against js-libp2p's @libp2p/autonat.
// Public case: two network namespaces joined by a veth pair with
// global-looking addresses (11.0.0.1 for us, 11.0.0.2 for the others); a
// js client's probe is answered by our dial-back, and our status goes from
// Unknown to Public through a server peer of ours. The js server closes the
// connection a probe came over once it has dialled back, so a peer of ours
// that probes is never the one a js client probes: the js client's one
// probe would be lost with that connection. Private case (loopback): no peer is
// asked and the status stays Unknown; our server refuses a probe from a
// peer seen at a private address with E_DIAL_REFUSED. Needs root and
// `ip netns`; without them the public case is skipped with a message. The
// C++ side is netstack/tools/netstack_relay_peer.
import { spawnSync } from 'node:child_process'
import { fileURLToPath } from 'node:url'
import assert from 'node:assert/strict'
import { createLibp2p } from 'libp2p'
import { identify } from '@libp2p/identify'
import { autoNAT } from '@libp2p/autonat'
import { multiaddr } from '@multiformats/multiaddr'
import { startPeer, toolPath, step, anyFailed } from './lib/peer.mjs'
import { tcpNodeOptions, readAll } from './lib/js_side.mjs'

const AUTONAT = '/libp2p/autonat/1.0.0'
const bin = toolPath('netstack_relay_peer')
const self = fileURLToPath(import.meta.url)
const NS_US = `ostrel_an_us_${process.pid}`
const NS_JS = `ostrel_an_js_${process.pid}`

function ip (...args) {
  const r = spawnSync('ip', args, { encoding: 'utf8' })
  if (r.status !== 0) throw new Error(`ip ${args.join(' ')}: ${r.stderr || r.error}`)
}

// Outside the namespaces: the private case here, then set up, re-run this
// file inside NS_JS for the public case, and tear down.
if (process.env.OSTREL_AUTONAT_INSIDE !== '1') {
  await privateCase()
  let failed = anyFailed()
  let ready = false
  try {
    if (process.getuid?.() !== 0) throw new Error('not root')
    ip('netns', 'add', NS_US)
    ip('netns', 'add', NS_JS)
    ip('link', 'add', 'an_us', 'netns', NS_US, 'type', 'veth', 'peer', 'name', 'an_js', 'netns', NS_JS)
    ip('-n', NS_US, 'addr', 'add', '11.0.0.1/24', 'dev', 'an_us')
    ip('-n', NS_JS, 'addr', 'add', '11.0.0.2/24', 'dev', 'an_js')
    for (const [ns, dev] of [[NS_US, 'an_us'], [NS_JS, 'an_js']]) {
      ip('-n', ns, 'link', 'set', dev, 'up')
      ip('-n', ns, 'link', 'set', 'lo', 'up')
    }
    ready = true
  } catch (e) {
    console.log(`# skip: public AutoNAT case needs root and network namespaces (${e.message})`)
  }
  if (ready) {
    const r = spawnSync('ip', ['netns', 'exec', NS_JS, process.execPath, self], {
      stdio: 'inherit', env: { ...process.env, OSTREL_AUTONAT_INSIDE: '1', OSTREL_AUTONAT_NS_US: NS_US }
    })
    if (r.status !== 0) failed = true
  }
  spawnSync('ip', ['netns', 'del', NS_US])
  spawnSync('ip', ['netns', 'del', NS_JS])
  process.exit(failed ? 1 : 0)
}

// --- the C++ peer, run through `prefix` (e.g. ip netns exec <ns>) when given ---
function startOurs (prefix, args) {
  return startPeer(prefix[0] ?? bin, [...prefix.slice(1), ...(prefix.length ? [bin] : []), ...args])
}

async function jsNode (listen) {
  return createLibp2p(tcpNodeOptions({ addresses: { listen: [listen] }, services: { identify: identify(), autonat: autoNAT() } }))
}

// A hand-made DIAL: Message{type: DIAL, dial: {peer: {id, addrs}}}.
function field (n, bytes) { return Buffer.concat([Buffer.from([(n << 3) | 2]), varint(bytes.length), bytes]) }
function varint (n) { const out = []; do { let b = n & 0x7f; n >>>= 7; if (n) b |= 0x80; out.push(b) } while (n); return Buffer.from(out) }
function dialMessage (peerId, addr) {
  const peer = Buffer.concat([field(1, Buffer.from(peerId.toMultihash().bytes)), field(2, Buffer.from(addr.bytes))])
  return Buffer.concat([Buffer.from([0x08, 0x00]), field(2, field(1, peer))])
}
// The status of a DIAL_RESPONSE: field 3, then its field 1.
function fields (buf) {
  const out = new Map()
  let i = 0
  const read = () => { let v = 0; let s = 0; let b; do { b = buf[i++]; v += (b & 0x7f) * 2 ** s; s += 7 } while (b & 0x80); return v }
  while (i < buf.length) {
    const key = read()
    if ((key & 7) === 0) out.set(key >> 3, read())
    else { const len = read(); out.set(key >> 3, buf.subarray(i, i + len)); i += len }
  }
  return out
}
function responseStatus (body) { return fields(fields(body).get(3)).get(1) }

async function privateCase () {
  const peer = startOurs([], ['--autonat-boot-ms', '300', '--autonat-retry-ms', '300'])
  const js = await jsNode('/ip4/127.0.0.1/tcp/0')
  const listening = await peer.wait((e) => e.event === 'listening', 'C++ peer')
  const ours = multiaddr(`${listening.addrs[0]}/p2p/${listening.peer}`)
  await step('with private addresses only our status stays unknown', async () => {
    peer.send(`dial ${js.getMultiaddrs()[0].toString()}`)
    await peer.wait((e) => e.event === 'connected', 'connection to js')
    for (let i = 0; i < 3; i++) {
      const e = await peer.wait((e) => e.event === 'autonat_outbound_error', 'probe attempt')
      assert.equal(e.error, 'autonat: no server to ask')
    }
    assert.equal(peer.events.filter((e) => e.event === 'nat_status').length, 0)
  })
  await step('our server refuses a probe from a peer seen at a private address', async () => {
    const stream = await js.dialProtocol(ours, AUTONAT)
    const msg = dialMessage(js.peerId, multiaddr('/ip4/127.0.0.1/tcp/1'))
    stream.send(Buffer.concat([varint(msg.length), msg]))
    const reply = await readAll(stream)
    assert.equal(responseStatus(reply.subarray(1)), 101, 'E_DIAL_REFUSED')
    const e = await peer.wait((e) => e.event === 'autonat_inbound_error', 'refusal event')
    assert.equal(e.peer, js.peerId.toString())
  })
  await peer.stop()
  await js.stop()
}

// Inside NS_JS: the public case. Peers started with an hour's boot delay
// never probe; they only answer.
const inUs = ['ip', 'netns', 'exec', process.env.OSTREL_AUTONAT_NS_US]
const peer = startOurs(inUs, ['--listen', '/ip4/11.0.0.1/tcp/0', '--autonat-boot-ms', '500', '--autonat-retry-ms', '1000'])
const answering = startOurs(inUs, ['--listen', '/ip4/11.0.0.1/tcp/0', '--autonat-boot-ms', '3600000'])
const js = await jsNode('/ip4/11.0.0.2/tcp/40123')
const listening = await peer.wait((e) => e.event === 'listening', 'C++ peer')
const answeringUp = await answering.wait((e) => e.event === 'listening', 'answering peer')
// The js 3.x v1 server dials back with the connection it already has to
// us, finds it at another address and closes it, so it never answers a
// probe over a live connection; the Unknown -> Public move is shown with
// a second peer of ours as the server, across the two namespaces.
const server = startOurs([], ['--listen', '/ip4/11.0.0.2/tcp/0', '--autonat-boot-ms', '3600000'])
const serverUp = await server.wait((e) => e.event === 'listening', 'server peer')
await step('across namespaces with global addresses our status goes Unknown -> Public', async () => {
  peer.send(`dial ${serverUp.addrs[0]}/p2p/${serverUp.peer}`)
  const s = await peer.wait((e) => e.event === 'nat_status', 'NAT status change', 20000).catch((e) => {
    throw new Error(`${e.message}: ${JSON.stringify(peer.events)}`)
  })
  assert.equal(s.old, 'Unknown')
  assert.equal(s.new, `Public(${listening.addrs[0]})`)
  const x = await peer.wait((e) => e.event === 'external_addr', 'confirmed external address')
  assert.equal(x.addr, listening.addrs[0])
  await server.wait((e) => e.event === 'autonat_inbound_ok' && e.peer === listening.peer, 'server dial-back')
})
await step('we dial a js client back for its own probe', async () => {
  // js probes once, after identify tells it we speak AutoNAT.
  await js.dial(multiaddr(`${answeringUp.addrs[0]}/p2p/${answeringUp.peer}`))
  const ok = await answering.wait((e) => e.event === 'autonat_inbound_ok' || e.event === 'autonat_inbound_error', 'js probe of us')
  assert.equal(ok.event, 'autonat_inbound_ok', JSON.stringify(ok))
  assert.equal(ok.peer, js.peerId.toString())
  assert.match(ok.addr, /^\/ip4\/11\.0\.0\.2\/tcp\//)
})
await Promise.all([peer.stop(), answering.stop(), server.stop()])
await js.stop()
process.exit(anyFailed() ? 1 : 0)

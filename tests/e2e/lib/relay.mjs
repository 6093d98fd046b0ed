// A js-libp2p circuit relay v2 server on loopback TCP for end-to-end tests.
import { load } from './instance.mjs';

// `listen`: its listen addresses, loopback TCP unless given.
export async function startRelay(serverInit = {}, { listen = ['/ip4/127.0.0.1/tcp/0'] } = {}) {
  const { createLibp2p } = await load('libp2p');
  const { tcp } = await load('@libp2p/tcp');
  const { noise } = await load('@chainsafe/libp2p-noise');
  const { yamux } = await load('@chainsafe/libp2p-yamux');
  const { identify } = await load('@libp2p/identify');
  const { circuitRelayServer } = await load('@libp2p/circuit-relay-v2');
  return createLibp2p({
    addresses: { listen },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify(), relay: circuitRelayServer(serverInit) },
  });
}

// Its TCP address, ending in /p2p/ and its id.
export const tcpAddressOf = (node) => node.getMultiaddrs().find((a) => a.toString().includes('/tcp/')).toString();

// Forwards connections from a Unix socket to a port on this network
// namespace's loopback: node forward.mjs <socket path> <port>.
// Writes one line once it listens.
import net from 'node:net';
import { rmSync } from 'node:fs';

const [path, port] = process.argv.slice(2);
rmSync(path, { force: true });
const server = net.createServer((client) => {
  const bridge = net.connect(Number(port), '127.0.0.1');
  client.pipe(bridge);
  bridge.pipe(client);
  client.on('error', () => bridge.destroy());
  bridge.on('error', () => client.destroy());
  client.on('close', () => bridge.destroy());
  bridge.on('close', () => client.destroy());
});
server.listen(path, () => console.log('listening'));
process.on('SIGTERM', () => process.exit(0));

// Steps the chat tests share: two programs whose identities are contacts
// with a chat grant, and an instance's loopback TCP address.
import { Instance, until } from './instance.mjs';

const b64 = (text) => [...Buffer.from(text, 'base64')];

// A loopback TCP address of an instance, ending in its /p2p/ id.
export async function loopbackAddress(i) {
  return until('a loopback TCP address', async () => {
    const all = await i.call('get_listening_addresses');
    return all.find((s) => s.startsWith('/ip4/127.0.0.1/tcp/') && !s.includes('p2p-circuit'));
  });
}

// `i` stores `other` (an identity info) as a contact and grants it chat.
export async function befriend(i, other) {
  await i.call('add_contact', {
    peerId: other.peerId,
    publicKey: b64(other.publicKey),
    x25519Public: b64(other.x25519Public),
    displayName: other.displayName,
  });
  await i.call('grant_permission', { subjectPeerId: other.peerId, capability: 'chat' });
}

// Starts `a` and `b` and gives them identities "A" and "B" that are
// contacts of each other with chat granted; their networks are not started.
export async function startFriends(a, b) {
  await Promise.all([a.start(), b.start()]);
  const infoA = await a.call('create_identity', { request: { displayName: 'A', passphrase: 'pass A' } });
  const infoB = await b.call('create_identity', { request: { displayName: 'B', passphrase: 'pass B' } });
  await befriend(a, infoB);
  await befriend(b, infoA);
  return { infoA, infoB };
}

// Two such friends on programs with no public relay. Both are pushed to
// `instances` for the caller to stop.
export async function twoFriends(name, instances) {
  const env = { OSTREL_PUBLIC_RELAYS: '' };
  const a = new Instance({ name: `${name}-a`, env });
  const b = new Instance({ name: `${name}-b`, env });
  instances.push(a, b);
  return { a, b, ...(await startFriends(a, b)) };
}

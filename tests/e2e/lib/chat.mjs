// Steps the chat tests share: making two identities contacts with a chat
// grant, and finding an instance's loopback TCP address.
import { until } from './instance.mjs';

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

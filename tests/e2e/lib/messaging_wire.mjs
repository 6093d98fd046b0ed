// The messaging protocol's records written by hand, as a raw peer would:
// canonical CBOR maps with text keys in order and bytes as arrays of
// unsigned integers; and a request sent on a stream of our own.
import { readAll, writeAll } from '../../interop/lib/js_side.mjs';
import { load } from './instance.mjs';

export const MESSAGING = '/ostrel/messaging/1.0.0';

function head(major, n) {
  const m = major << 5;
  if (n < 24) return [m | n];
  if (n < 0x100) return [m | 24, n];
  if (n < 0x10000) return [m | 25, n >> 8, n & 0xff];
  return [m | 26, (n >>> 24) & 0xff, (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff];
}
const text = (s) => {
  const b = Buffer.from(s, 'utf8');
  return [...head(3, b.length), ...b];
};
const byteArray = (bytes) => [...head(4, bytes.length), ...[...bytes].flatMap((b) => head(0, b))];

// The direct message whose signable map (as stored in a "sent:" event) and
// signature are given, wrapped in its request envelope.
export function requestFromSignable(payloadCbor, signature) {
  const signable = [...payloadCbor];
  if (signable[0] !== 0xaa) throw new Error('not a ten-entry signable map');
  const inner = [0xac, ...text('type'), ...text('message'), ...signable.slice(1), ...text('signature'),
    ...byteArray(signature)];
  return Buffer.from([0xa2, ...text('message_type'), ...text('message'), ...text('payload'), ...byteArray(inner)]);
}

// A direct message from explicit fields (signature as given, unchecked here).
export function directMessageRequest(m) {
  const inner = [0xac, ...text('type'), ...text('message'),
    ...text('message_id'), ...text(m.messageId),
    ...text('conversation_id'), ...text(m.conversationId),
    ...text('sender_peer_id'), ...text(m.sender),
    ...text('recipient_peer_id'), ...text(m.recipient),
    ...text('content_encrypted'), ...byteArray(m.ciphertext),
    ...text('content_type'), ...text('text'),
    ...text('reply_to'), 0xf6,
    ...text('nonce_counter'), ...head(0, m.nonce),
    ...text('lamport_clock'), ...head(0, 1),
    ...text('timestamp'), ...head(0, m.timestamp),
    ...text('signature'), ...byteArray(m.signature)];
  return Buffer.from([0xa2, ...text('message_type'), ...text('message'), ...text('payload'), ...byteArray(inner)]);
}

// Sends one request and answers the decoded response (or null when the
// stream ends without one).
export async function sendRequest(node, peer, request) {
  const { decode } = await load('cborg');
  const stream = await node.dialProtocol(peer, MESSAGING);
  const reading = readAll(stream, 10 * 1024 * 1024).catch(() => Buffer.alloc(0));
  await writeAll(stream, request);
  await stream.close().catch(() => {});
  const answer = await reading;
  return answer.length ? decode(answer) : null;
}

// Reads a program's stored messages straight from its database (node:sqlite):
// every ciphertext of the messages and message_events tables grouped by the
// nonce it was encrypted under (conversation, direction, counter).
import { DatabaseSync } from 'node:sqlite';
import { load } from './instance.mjs';

// The direction byte of the nonce: 0 when the sender's peer id sorts first.
const direction = (sender, recipient) => (sender < recipient ? 0 : 1);

// Map of "conversation/direction/counter" -> Set of hex ciphertexts.
export async function storedNonces(file) {
  const { decode } = await load('cborg');
  const db = new DatabaseSync(file, { readOnly: true });
  const out = new Map();
  const add = (conversation, dir, counter, bytes) => {
    const key = `${conversation}/${dir}/${counter}`;
    if (!out.has(key)) out.set(key, new Set());
    out.get(key).add(Buffer.from(bytes).toString('hex'));
  };
  try {
    for (const r of db.prepare(
      'SELECT conversation_id, sender_peer_id, recipient_peer_id, nonce_counter, content_encrypted FROM messages').all()) {
      add(r.conversation_id, direction(r.sender_peer_id, r.recipient_peer_id), r.nonce_counter, r.content_encrypted);
    }
    for (const r of db.prepare(
      'SELECT event_id, event_type, conversation_id, sender_peer_id, recipient_peer_id, payload_cbor FROM message_events').all()) {
      const dir = direction(r.sender_peer_id, r.recipient_peer_id);
      if (r.event_type === 'edit') {
        // The edit record as sent.
        const e = decode(r.payload_cbor, { useMaps: false });
        add(r.conversation_id, dir, e.nonce_counter, e.new_content_encrypted);
      } else if (r.event_type === 'received_edit') {
        // Only the digest of a ciphertext the row holds or held.
      } else {
        const s = decode(r.payload_cbor, { useMaps: false });
        add(s.conversation_id, direction(s.sender_peer_id, s.recipient_peer_id), s.nonce_counter, s.content_encrypted);
      }
    }
  } finally {
    db.close();
  }
  return out;
}

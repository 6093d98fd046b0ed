// The statements of message delivery that span more than one row or table:
// storing a received message together with its nonce, clock and event in one
// transaction; the pending messages to resend with the bytes first signed;
// acknowledgements limited to the local identity's own messages; and edits
// that replace a ciphertext together with the counter it was made under.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/db/connection.h"
#include "src/db/repositories/messages_repo.h"

namespace ostrel::db {

enum class ReceivedOutcome : std::uint8_t {
  Stored,       // nonce, clock, message and event written
  AlreadyHeld,  // the message id was already stored; only the new nonce was kept
  Duplicate,    // the nonce was used before by exactly this message (same signed bytes): nothing written
  Replay,       // the nonce was used before by other bytes: nothing written
};

// Inside the caller's transaction on `conn`: records (conversation, sender,
// nonce counter); when it was recorded before, compares the stored
// "received:" event of that message id and sender with `event`'s payload and
// signature (Duplicate or Replay). Otherwise, unless the message id is
// already stored, raises the sender's Lamport clock to
// `message.lamport_clock` and inserts the message and the event. The caller
// commits only an outcome that keeps_writes() and a success; anything else
// is rolled back.
DbResult<ReceivedOutcome> store_received_message_on(Connection& conn, const NewMessage& message,
                                                    const NewMessageEvent& event);
// Stored and AlreadyHeld keep what was written; Duplicate and Replay keep nothing.
bool keeps_writes(ReceivedOutcome outcome);

// One pending message as first signed: its "sent:" event's payload and signature.
struct PendingMessage {
  std::string message_id;
  Bytes payload_cbor;
  Bytes signature;
};

// The conversation's messages from `sender` to `recipient` still "pending",
// oldest first (sent_at, then row id), at most `limit`.
DbResult<std::vector<PendingMessage>> list_pending_messages(Database& db, std::string_view conversation_id,
                                                            std::string_view sender_peer_id,
                                                            std::string_view recipient_peer_id, std::int64_t limit);

// An acknowledgement's effect, applied only to the message `message_id` of
// `conversation_id` that `sender_peer_id` (the local identity) sent to
// `recipient_peer_id` (the acknowledging peer): "pending"/"sent" ->
// "delivered", or "pending"/"sent"/"delivered" -> "read", stamped with `at`.
struct OwnMessageAck {
  std::string message_id;
  std::string conversation_id;
  std::string sender_peer_id;
  std::string recipient_peer_id;
  bool read = false;
  std::int64_t at = 0;
};

// Applies `acks` in order in one transaction; per ack, whether a row changed.
// Any failure rolls them all back.
DbResult<std::vector<bool>> apply_own_message_acks(Database& db, std::span<const OwnMessageAck> acks);

// Replaces the ciphertext of the message `message_id` sent by `sender`
// together with the counter it was encrypted under, and sets edited_at.
// True when a row changed.
DbResult<bool> replace_message_ciphertext(Database& db, std::string_view message_id, std::string_view sender_peer_id,
                                          const Bytes& content_encrypted, std::uint64_t nonce_counter,
                                          std::int64_t edited_at);
// The same on a connection whose guard and transaction the caller holds.
DbResult<bool> replace_message_ciphertext_on(Connection& conn, std::string_view message_id,
                                             std::string_view sender_peer_id, const Bytes& content_encrypted,
                                             std::uint64_t nonce_counter, std::int64_t edited_at);

// An edit received from the message's sender, in one transaction: records
// (conversation, sender, nonce counter) and, when it is new, replaces the
// ciphertext and counter. Nothing when the counter was used before (false).
DbResult<bool> apply_received_edit(Database& db, std::string_view message_id, std::string_view conversation_id,
                                   std::string_view sender_peer_id, const Bytes& content_encrypted,
                                   std::uint64_t nonce_counter, std::int64_t edited_at);

}  // namespace ostrel::db

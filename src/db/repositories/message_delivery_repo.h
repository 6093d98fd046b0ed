// The statements of message delivery that span more than one row or table:
// storing a received message together with its nonce, clock and event in one
// transaction; the pending messages and edits to resend with the bytes first
// sent; acknowledgements limited to the local identity's own messages; and
// edits that replace a ciphertext together with the counter it was made under.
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
  Forgotten,    // the nonce was used before, but nothing received under it is held any more: nothing written
};

// Inside the caller's transaction on `conn`: records (conversation, sender,
// nonce counter); when it was recorded before, compares the stored
// "received:" event of that message id and sender with `event`'s payload and
// signature (Duplicate or Replay); without that event, Forgotten unless the
// message id or a row under that nonce is still held (Replay). Otherwise, unless the message id is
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

// ---- Edits ----
//
// A sent edit is an "edit" event ("edit:<message id>:<counter>") holding the
// encoded edit record, pending while its ack_sender_peer_id is null. A
// received edit is a "received_edit" event of the same form holding the
// SHA-256 of its ciphertext, so that a resend is told from a replay at a
// bounded cost per edit.

std::string sent_edit_event_id(std::string_view message_id, std::uint64_t nonce_counter);

struct SentEdit {
  std::string message_id;
  std::string conversation_id;
  std::string sender_peer_id;
  std::string recipient_peer_id;
  std::int64_t lamport_clock = 0;  // the message's
  Bytes content_encrypted;
  std::uint64_t nonce_counter = 0;
  std::int64_t edited_at = 0;
  Bytes record;  // the encoded edit record, sent byte for byte until acknowledged
};

// Inside the caller's transaction: the row takes the new ciphertext, counter
// and edited_at, and the edit is stored pending. False when the sender has
// no such message (nothing written).
DbResult<bool> store_sent_edit_on(Connection& conn, const SentEdit& edit);

struct PendingEdit {
  std::string event_id;
  std::string message_id;
  std::int64_t edited_at = 0;
  Bytes record;
};

// The conversation's edits from `sender` to `recipient` still pending, of
// messages still held, in the order they were made, at most `limit`.
DbResult<std::vector<PendingEdit>> list_pending_edits(Database& db, std::string_view conversation_id,
                                                      std::string_view sender_peer_id,
                                                      std::string_view recipient_peer_id, std::int64_t limit);

// The recipient took the edit: it leaves the pending ones. True when it was pending.
DbResult<bool> mark_edit_acknowledged(Database& db, std::string_view event_id, std::string_view sender_peer_id,
                                      std::string_view recipient_peer_id);

// Whether the sent message was edited, is acknowledged ("delivered" or "read") and none
// of its edits is pending: only its newest text still matters to the recipient.
DbResult<bool> sent_message_settled(Database& db, std::string_view message_id, std::string_view sender_peer_id);

enum class ReceivedEditOutcome : std::uint8_t {
  Applied,     // newer than the row's text: the row holds it now
  Superseded,  // older than the row's text: kept as received, not applied
  Duplicate,   // this very edit was received before: nothing written
  Replay,      // its nonce was used before by other bytes: nothing written
};

struct ReceivedEdit {
  std::string message_id;
  std::string conversation_id;
  std::string sender_peer_id;
  std::string recipient_peer_id;
  std::int64_t lamport_clock = 0;  // the message's
  Bytes content_encrypted;
  Bytes content_digest;  // SHA-256 of content_encrypted
  std::uint64_t nonce_counter = 0;
  std::int64_t sender_edited_at = 0;
  std::int64_t edited_at = 0;  // local time of applying
};

// An edit from the message's sender, in one transaction: records (conversation,
// sender, nonce counter); a nonce used before is a Duplicate when a
// ciphertext of the same digest arrived under it as an edit of that message,
// else a Replay.
// A fresh edit is stored as received and applied when its counter is above
// the row's: the newest edit wins whatever the order of arrival.
DbResult<ReceivedEditOutcome> store_received_edit(Database& db, const ReceivedEdit& edit);

// Whether (conversation, sender, nonce counter) was received before.
DbResult<bool> received_nonce_recorded(Database& db, std::string_view conversation_id,
                                       std::string_view sender_peer_id, std::uint64_t nonce_counter);

}  // namespace ostrel::db

/*
 * Tracks messages and their edits between two peers: what still has to be sent, what was
 * acknowledged, and whether something received is new. On receipt the nonce is recorded first, and
 * an already known nonce sends the call to the stored events to tell a harmless resend from a
 * replay. Sent edits overwrite the message text and leave an event that stays pending until its
 * acknowledgement. Functions ending in _on run on the caller's connection and open no transaction;
 * store_received_edit and apply_own_message_acks open their own.
 */
#include "src/db/repositories/message_delivery_repo.h"

#include "src/db/send_counters.h"

namespace ostrel::db {
namespace {

// The sender is part of the condition, so an event with the same id from another peer is not taken
// for this one.
constexpr std::string_view kStoredReceivedEvent =
    "SELECT payload_cbor, signature FROM message_events WHERE event_id = ? AND sender_peer_id = ?";
constexpr std::string_view kMessageCount = "SELECT COUNT(*) FROM messages WHERE message_id = ?";
// A message is paired with its event through the id 'sent:' plus the message id; a pending message
// without that event is left out. The row id breaks ties between messages sent at the same time.
constexpr std::string_view kPending =
    "SELECT m.message_id, e.payload_cbor, e.signature FROM messages m "
    "JOIN message_events e ON e.event_id = 'sent:' || m.message_id "
    "WHERE m.conversation_id = ? AND m.sender_peer_id = ? AND m.recipient_peer_id = ? AND m.status = 'pending' "
    "ORDER BY m.sent_at ASC, m.id ASC LIMIT ?";
// The status list lets a message move forward only: one already read is not set back to delivered,
// and a repeated acknowledgement changes no row.
constexpr std::string_view kOwnDelivered =
    "UPDATE messages SET status = 'delivered', delivered_at = ? "
    "WHERE message_id = ? AND conversation_id = ? AND sender_peer_id = ? AND recipient_peer_id = ? "
    "AND status IN ('pending', 'sent')";
// A read acknowledgement may arrive without a delivered one before it, so pending is accepted too;
// delivered_at then stays as it was.
constexpr std::string_view kOwnRead =
    "UPDATE messages SET status = 'read', read_at = ? "
    "WHERE message_id = ? AND conversation_id = ? AND sender_peer_id = ? AND recipient_peer_id = ? "
    "AND status IN ('pending', 'sent', 'delivered')";
// The nonce counter is replaced together with the ciphertext, so the row keeps the counter that
// belongs to its current text.
constexpr std::string_view kReplaceCiphertext =
    "UPDATE messages SET content_encrypted = ?, nonce_counter = ?, edited_at = ? "
    "WHERE message_id = ? AND sender_peer_id = ?";

// Serves sent and received edits alike. Eleven columns take ten bound values because the signature
// is a literal empty blob; payload_cbor holds the record of a sent edit but the content digest of
// a received one.
constexpr std::string_view kInsertEditEvent =
    "INSERT INTO message_events (event_id, event_type, message_id, conversation_id, sender_peer_id, "
    "recipient_peer_id, lamport_clock, timestamp, payload_cbor, signature, received_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, x'', ?)";
// Only edits of messages still held: a cleared conversation sends nothing more.
constexpr std::string_view kPendingEdits =
    "SELECT e.event_id, e.message_id, e.timestamp, e.payload_cbor FROM message_events e "
    "WHERE e.conversation_id = ? AND e.sender_peer_id = ? AND e.recipient_peer_id = ? AND e.event_type = 'edit' "
    "AND e.ack_sender_peer_id IS NULL AND EXISTS (SELECT 1 FROM messages m WHERE m.message_id = e.message_id) "
    "ORDER BY e.id ASC LIMIT ?";
// ?3 is both the required recipient and the value written, so only the peer the edit was addressed
// to can be recorded as acknowledging it. A second acknowledgement finds the column filled and
// changes nothing.
constexpr std::string_view kEditAcknowledged =
    "UPDATE message_events SET ack_sender_peer_id = ?3 "
    "WHERE event_id = ?1 AND event_type = 'edit' AND sender_peer_id = ?2 AND recipient_peer_id = ?3 "
    "AND ack_sender_peer_id IS NULL";
// True needs both halves: the message is delivered or read and has been edited, and no edit of it
// awaits acknowledgement. A message that was never edited therefore gives 0, even when it was
// read.
constexpr std::string_view kSettled =
    "SELECT EXISTS (SELECT 1 FROM messages WHERE message_id = ?1 AND sender_peer_id = ?2 "
    "AND status IN ('delivered', 'read') AND edited_at IS NOT NULL) AND NOT EXISTS (SELECT 1 FROM message_events "
    "WHERE message_id = ?1 AND event_type = 'edit' AND sender_peer_id = ?2 "
    "AND ack_sender_peer_id IS NULL)";
constexpr std::string_view kRowCounter =
    "SELECT nonce_counter FROM messages WHERE message_id = ? AND sender_peer_id = ?";
// Looks at the counters that message rows carry now, unlike kNonceRecorded below, which asks the
// separate record of received nonces.
constexpr std::string_view kNonceHeld =
    "SELECT EXISTS (SELECT 1 FROM messages WHERE conversation_id = ? AND sender_peer_id = ? AND nonce_counter = ?)";
constexpr std::string_view kNonceRecorded =
    "SELECT EXISTS (SELECT 1 FROM received_nonces WHERE conversation_id = ? AND sender_peer_id = ? "
    "AND nonce_counter = ?)";

// The counter keeps several edits of one message apart: prefix "edit:", message m1 and counter 7
// give "edit:m1:7". Sent and received edits differ by prefix, so their ids can't meet.
std::string edit_event_id(std::string_view prefix, std::string_view message_id, std::uint64_t nonce_counter) {
  std::string id(prefix);
  id += message_id;
  id += ':';
  id += std::to_string(nonce_counter);
  return id;
}

// The parts of a stored event that a resend is compared with.
struct StoredEvent {
  Bytes payload;
  Bytes signature;
};

DbResult<std::optional<StoredEvent>> stored_event(Connection& conn, const std::string& event_id,
                                                  std::string_view sender) {
  auto st = prepare_bound(conn, kStoredReceivedEvent, event_id, sender);
  if (!st) return st.error();
  return query_optional(*st, [](Row& r) {
    StoredEvent e{r.get<Bytes>(0), r.get<Bytes>(1)};
    return r.finish(std::move(e));
  });
}

// Matches the message id alone, whoever sent it and in whichever conversation.
DbResult<bool> message_stored(Connection& conn, std::string_view message_id) {
  auto st = prepare_bound(conn, kMessageCount, message_id);
  if (!st) return st.error();
  auto n = query_scalar<std::int64_t>(*st);
  if (!n) return n.error();
  return *n > 0;
}

}  // namespace

// Makes several writes without a transaction of its own, so whether they stand or fall together
// depends on the one the caller holds. keeps_writes tells which outcomes have something worth
// committing.
DbResult<ReceivedOutcome> store_received_message_on(Connection& conn, const NewMessage& m, const NewMessageEvent& e) {
  // Recording the nonce comes first because its answer decides the path: false means this
  // conversation, sender and counter were seen before.
  auto fresh =
      insert_received_nonce_on(conn, m.conversation_id, m.sender_peer_id, static_cast<std::int64_t>(m.nonce_counter));
  if (!fresh) return fresh.error();
  if (!*fresh) {
    // A resend is recognised only if the event was stored under this very id, so the event passed
    // in for a new message has to carry "received:" plus the message id.
    auto stored = stored_event(conn, "received:" + m.message_id, m.sender_peer_id);
    if (!stored) return stored.error();
    if (*stored) {
      // Both payload and signature must match byte for byte. Different content under a used nonce
      // is a replay, even with the same message id.
      const bool same = (*stored)->payload == e.payload_cbor && (*stored)->signature == e.signature;
      return same ? ReceivedOutcome::Duplicate : ReceivedOutcome::Replay;
    }
    // Nothing of it is held any more (the conversation was deleted): a
    // resend of what was received then, unless a held row uses the nonce.
    auto held = message_stored(conn, m.message_id);
    if (!held) return held.error();
    auto st = prepare_bound(conn, kNonceHeld, m.conversation_id, m.sender_peer_id,
                            static_cast<std::int64_t>(m.nonce_counter));
    if (!st) return st.error();
    auto used = query_scalar<std::int64_t>(*st);
    if (!used) return used.error();
    return *held || *used != 0 ? ReceivedOutcome::Replay : ReceivedOutcome::Forgotten;
  }
  // The nonce is new but the message id is taken. The held message is left untouched, and neither
  // clock is moved.
  auto held = message_stored(conn, m.message_id);
  if (!held) return held.error();
  if (*held) return ReceivedOutcome::AlreadyHeld;
  if (auto r = observe_lamport_clock_on(conn, m.sender_peer_id, m.lamport_clock); !r) return r.error();
  // What the recipient writes next sorts after this message.
  if (auto r = follow_received_lamport_clock_on(conn, m.recipient_peer_id, m.lamport_clock); !r) return r.error();
  if (auto r = insert_message_on(conn, m); !r) return r.error();
  if (auto r = insert_message_event_on(conn, e); !r) return r.error();
  return ReceivedOutcome::Stored;
}

// AlreadyHeld counts because the nonce was newly recorded before the held message was found. The
// remaining outcomes arise when the nonce was already known, and add no message or event.
bool keeps_writes(ReceivedOutcome outcome) {
  return outcome == ReceivedOutcome::Stored || outcome == ReceivedOutcome::AlreadyHeld;
}

// Covers one direction of a conversation, from the given sender to the given recipient, oldest
// first, with at most `limit` rows so that a long backlog can be read in portions.
DbResult<std::vector<PendingMessage>> list_pending_messages(Database& db, std::string_view conversation_id,
                                                            std::string_view sender_peer_id,
                                                            std::string_view recipient_peer_id, std::int64_t limit) {
  auto guard = db.conn();
  auto st = prepare_bound(*guard, kPending, conversation_id, sender_peer_id, recipient_peer_id, limit);
  if (!st) return st.error();
  return query_list(*st, [](Row& r) {
    PendingMessage p{r.get<std::string>(0), r.get<Bytes>(1), r.get<Bytes>(2)};
    return r.finish(std::move(p));
  });
}

// The answer at index i belongs to the acknowledgement at index i. A read followed by a delivered
// for the same pending message gives true, false, since the second finds it already read. An
// unknown message gives false and the rest go on, but a database error returns before the commit.
DbResult<std::vector<bool>> apply_own_message_acks(Database& db, std::span<const OwnMessageAck> acks) {
  auto guard = db.conn();
  auto tx = Transaction::begin(*guard);
  if (!tx) return tx.error();
  std::vector<bool> changed;
  changed.reserve(acks.size());
  for (const auto& a : acks) {
    auto n = execute(*guard, a.read ? kOwnRead : kOwnDelivered, a.at, a.message_id, a.conversation_id,
                     a.sender_peer_id, a.recipient_peer_id);
    if (!n) return n.error();
    changed.push_back(*n > 0);
  }
  if (auto r = tx->commit(); !r) return r.error();
  return changed;
}

DbResult<bool> replace_message_ciphertext(Database& db, std::string_view message_id, std::string_view sender_peer_id,
                                          const Bytes& content_encrypted, std::uint64_t nonce_counter,
                                          std::int64_t edited_at) {
  auto guard = db.conn();
  return replace_message_ciphertext_on(*guard, message_id, sender_peer_id, content_encrypted, nonce_counter,
                                       edited_at);
}

DbResult<bool> replace_message_ciphertext_on(Connection& conn, std::string_view message_id,
                                             std::string_view sender_peer_id, const Bytes& content_encrypted,
                                             std::uint64_t nonce_counter, std::int64_t edited_at) {
  auto n = execute(conn, kReplaceCiphertext, content_encrypted, static_cast<std::int64_t>(nonce_counter), edited_at,
                   message_id, sender_peer_id);
  if (!n) return n.error();
  return *n > 0;
}

// Builds the id under which store_sent_edit_on files the edit, so an acknowledgement can be
// matched to it by message id and counter.
std::string sent_edit_event_id(std::string_view message_id, std::uint64_t nonce_counter) {
  return edit_event_id("edit:", message_id, nonce_counter);
}

// The text is replaced first; if no message of this sender matches, no event is written and the
// result is false. The two writes need the caller's transaction to take effect together.
DbResult<bool> store_sent_edit_on(Connection& conn, const SentEdit& e) {
  auto changed = replace_message_ciphertext_on(conn, e.message_id, e.sender_peer_id, e.content_encrypted,
                                               e.nonce_counter, e.edited_at);
  // Passes on both a database error and a plain false.
  if (!changed || !*changed) return changed;
  // The edit time becomes the event's timestamp, while the current time goes into received_at.
  auto r = execute(conn, kInsertEditEvent, sent_edit_event_id(e.message_id, e.nonce_counter), "edit", e.message_id,
                   e.conversation_id, e.sender_peer_id, e.recipient_peer_id, e.lamport_clock, e.edited_at, e.record,
                   unix_now());
  if (!r) return r.error();
  return true;
}

// Ordered by event row id, so several edits of one message are listed in the order they were
// stored.
DbResult<std::vector<PendingEdit>> list_pending_edits(Database& db, std::string_view conversation_id,
                                                      std::string_view sender_peer_id,
                                                      std::string_view recipient_peer_id, std::int64_t limit) {
  auto guard = db.conn();
  auto st = prepare_bound(*guard, kPendingEdits, conversation_id, sender_peer_id, recipient_peer_id, limit);
  if (!st) return st.error();
  return query_list(*st, [](Row& r) {
    PendingEdit p{r.get<std::string>(0), r.get<std::string>(1), r.get<std::int64_t>(2), r.get<Bytes>(3)};
    return r.finish(std::move(p));
  });
}

// False covers an unknown event, other peers than those of the edit, and an edit acknowledged
// earlier.
DbResult<bool> mark_edit_acknowledged(Database& db, std::string_view event_id, std::string_view sender_peer_id,
                                      std::string_view recipient_peer_id) {
  auto guard = db.conn();
  auto n = execute(*guard, kEditAcknowledged, event_id, sender_peer_id, recipient_peer_id);
  if (!n) return n.error();
  return *n > 0;
}

DbResult<bool> sent_message_settled(Database& db, std::string_view message_id, std::string_view sender_peer_id) {
  auto guard = db.conn();
  auto st = prepare_bound(*guard, kSettled, message_id, sender_peer_id);
  if (!st) return st.error();
  auto v = query_scalar<std::int64_t>(*st);
  if (!v) return v.error();
  return *v != 0;
}

// Records the nonce, replaces the text if the edit is newer, and files an event for recognising a
// resend, all in one transaction. An edit that comes too late or has no message row is still
// recorded and answers Superseded, so its resend is a Duplicate.
DbResult<ReceivedEditOutcome> store_received_edit(Database& db, const ReceivedEdit& e) {
  auto guard = db.conn();
  auto tx = Transaction::begin(*guard);
  if (!tx) return tx.error();
  const std::string event_id = edit_event_id("received_edit:", e.message_id, e.nonce_counter);
  auto fresh = insert_received_nonce_on(*guard, e.conversation_id, e.sender_peer_id,
                                        static_cast<std::int64_t>(e.nonce_counter));
  if (!fresh) return fresh.error();
  if (!*fresh) {
    auto stored = stored_event(*guard, event_id, e.sender_peer_id);
    if (!stored) return stored.error();
    // If the counter was used by something other than this edit, no event exists under this edit's
    // id and the answer is Replay. A matching digest is enough here; the signature is not
    // compared.
    const bool same = *stored && (*stored)->payload == e.content_digest;
    return same ? ReceivedEditOutcome::Duplicate : ReceivedEditOutcome::Replay;
  }
  // Stays empty when the sender has no such message here, which makes the edit count as not newer.
  std::optional<std::int64_t> current;
  {
    auto st = prepare_bound(*guard, kRowCounter, e.message_id, e.sender_peer_id);
    if (!st) return st.error();
    auto v = query_optional(*st, [](Row& r) { return r.finish(r.get<std::int64_t>(0)); });
    if (!v) return v.error();
    current = *v;
  }
  // Counters grow with every text the sender encrypts, so the higher one is the newer text.
  const bool newer = current && e.nonce_counter > static_cast<std::uint64_t>(*current);
  // With counter 5 in the row, an edit with 9 is applied and one with 7 arriving afterwards is
  // not, so late delivery can't bring back older text. The stored value is cast back to unsigned
  // to compare like with like.
  if (newer) {
    auto n = execute(*guard, kReplaceCiphertext, e.content_encrypted, static_cast<std::int64_t>(e.nonce_counter),
                     e.edited_at, e.message_id, e.sender_peer_id);
    if (!n) return n.error();
  }
  // The recipient's clock follows a superseded edit as well, since that edit was received all the
  // same.
  if (auto f = follow_received_lamport_clock_on(*guard, e.recipient_peer_id, e.lamport_clock); !f) return f.error();
  // The event keeps the sender's own edit time, while the message row above took edited_at.
  auto r = execute(*guard, kInsertEditEvent, event_id, "received_edit", e.message_id, e.conversation_id,
                   e.sender_peer_id, e.recipient_peer_id, e.lamport_clock, e.sender_edited_at, e.content_digest,
                   unix_now());
  if (!r) return r.error();
  if (auto c = tx->commit(); !c) return c.error();
  return newer ? ReceivedEditOutcome::Applied : ReceivedEditOutcome::Superseded;
}

// Only asks and records nothing. The answer doesn't depend on whether the message itself is still
// held.
DbResult<bool> received_nonce_recorded(Database& db, std::string_view conversation_id,
                                       std::string_view sender_peer_id, std::uint64_t nonce_counter) {
  auto guard = db.conn();
  auto st = prepare_bound(*guard, kNonceRecorded, conversation_id, sender_peer_id,
                          static_cast<std::int64_t>(nonce_counter));
  if (!st) return st.error();
  auto v = query_scalar<std::int64_t>(*st);
  if (!v) return v.error();
  return *v != 0;
}

}  // namespace ostrel::db

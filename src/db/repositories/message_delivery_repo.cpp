#include "src/db/repositories/message_delivery_repo.h"

namespace ostrel::db {
namespace {

constexpr std::string_view kStoredReceivedEvent =
    "SELECT payload_cbor, signature FROM message_events WHERE event_id = ? AND sender_peer_id = ?";
constexpr std::string_view kMessageCount = "SELECT COUNT(*) FROM messages WHERE message_id = ?";
constexpr std::string_view kPending =
    "SELECT m.message_id, e.payload_cbor, e.signature FROM messages m "
    "JOIN message_events e ON e.event_id = 'sent:' || m.message_id "
    "WHERE m.conversation_id = ? AND m.sender_peer_id = ? AND m.recipient_peer_id = ? AND m.status = 'pending' "
    "ORDER BY m.sent_at ASC, m.id ASC LIMIT ?";
constexpr std::string_view kOwnDelivered =
    "UPDATE messages SET status = 'delivered', delivered_at = ? "
    "WHERE message_id = ? AND conversation_id = ? AND sender_peer_id = ? AND recipient_peer_id = ? "
    "AND status IN ('pending', 'sent')";
constexpr std::string_view kOwnRead =
    "UPDATE messages SET status = 'read', read_at = ? "
    "WHERE message_id = ? AND conversation_id = ? AND sender_peer_id = ? AND recipient_peer_id = ? "
    "AND status IN ('pending', 'sent', 'delivered')";
constexpr std::string_view kReplaceCiphertext =
    "UPDATE messages SET content_encrypted = ?, nonce_counter = ?, edited_at = ? "
    "WHERE message_id = ? AND sender_peer_id = ?";

struct StoredEvent {
  Bytes payload;
  Bytes signature;
};

DbResult<std::optional<StoredEvent>> stored_received_event(Connection& conn, std::string_view message_id,
                                                           std::string_view sender) {
  auto st = prepare_bound(conn, kStoredReceivedEvent, "received:" + std::string(message_id), sender);
  if (!st) return st.error();
  return query_optional(*st, [](Row& r) {
    StoredEvent e{r.get<Bytes>(0), r.get<Bytes>(1)};
    return r.finish(std::move(e));
  });
}

DbResult<bool> message_stored(Connection& conn, std::string_view message_id) {
  auto st = prepare_bound(conn, kMessageCount, message_id);
  if (!st) return st.error();
  auto n = query_scalar<std::int64_t>(*st);
  if (!n) return n.error();
  return *n > 0;
}

}  // namespace

DbResult<ReceivedOutcome> store_received_message_on(Connection& conn, const NewMessage& m, const NewMessageEvent& e) {
  auto fresh =
      insert_received_nonce_on(conn, m.conversation_id, m.sender_peer_id, static_cast<std::int64_t>(m.nonce_counter));
  if (!fresh) return fresh.error();
  if (!*fresh) {
    auto stored = stored_received_event(conn, m.message_id, m.sender_peer_id);
    if (!stored) return stored.error();
    const bool same = *stored && (*stored)->payload == e.payload_cbor && (*stored)->signature == e.signature;
    return same ? ReceivedOutcome::Duplicate : ReceivedOutcome::Replay;
  }
  auto held = message_stored(conn, m.message_id);
  if (!held) return held.error();
  if (*held) return ReceivedOutcome::AlreadyHeld;
  if (auto r = observe_lamport_clock_on(conn, m.sender_peer_id, m.lamport_clock); !r) return r.error();
  if (auto r = insert_message_on(conn, m); !r) return r.error();
  if (auto r = insert_message_event_on(conn, e); !r) return r.error();
  return ReceivedOutcome::Stored;
}

bool keeps_writes(ReceivedOutcome outcome) {
  return outcome == ReceivedOutcome::Stored || outcome == ReceivedOutcome::AlreadyHeld;
}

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

DbResult<bool> apply_received_edit(Database& db, std::string_view message_id, std::string_view conversation_id,
                                   std::string_view sender_peer_id, const Bytes& content_encrypted,
                                   std::uint64_t nonce_counter, std::int64_t edited_at) {
  auto guard = db.conn();
  auto tx = Transaction::begin(*guard);
  if (!tx) return tx.error();
  auto fresh =
      insert_received_nonce_on(*guard, conversation_id, sender_peer_id, static_cast<std::int64_t>(nonce_counter));
  if (!fresh || !*fresh) return fresh;
  auto n = execute(*guard, kReplaceCiphertext, content_encrypted, static_cast<std::int64_t>(nonce_counter), edited_at,
                   message_id, sender_peer_id);
  if (!n) return n.error();
  if (auto r = tx->commit(); !r) return r.error();
  return true;
}

}  // namespace ostrel::db

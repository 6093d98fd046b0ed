/*
 * Stores and reads messages and their signed events through fixed SQL statements. A call binds its
 * values by position, runs one statement (deleting a conversation with its events runs two in a
 * transaction) and turns the rows or the change count into a DbResult. Functions that take a
 * Database hold the connection guard until they return, while those that take a connection or a
 * guard rely on the caller's, so they can join a larger transaction. Status moves forward through
 * conditions in the UPDATE statements, not through a read beforehand. The conversation list
 * depends on summary tables that are maintained outside these functions.
 */
#include "src/db/repositories/messages_repo.h"

namespace ostrel::db {
namespace {

// The order of these sixteen columns is a contract with from_row, which reads them by index 0 to
// 15. A column added in the middle shifts every later index, so both places change together. It is
// a macro because adjacent string literals join at compile time, which a constexpr string_view
// cannot do.
#define OSTREL_MESSAGE_COLUMNS                                                                        \
  "SELECT id, message_id, conversation_id, sender_peer_id, recipient_peer_id, content_encrypted, "   \
  "content_type, reply_to_message_id, nonce_counter, lamport_clock, sent_at, received_at, delivered_at, " \
  "read_at, status, edited_at "

// delivered_at, read_at and edited_at are left out, so a new row takes the column defaults for
// them. The twelve placeholders follow the order in which insert_message_on passes its values.
constexpr std::string_view kInsertMessage =
    "INSERT INTO messages (message_id, conversation_id, sender_peer_id, recipient_peer_id, content_encrypted, "
    "content_type, reply_to_message_id, nonce_counter, lamport_clock, sent_at, received_at, status) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kInsertEvent =
    "INSERT INTO message_events (event_id, event_type, message_id, conversation_id, sender_peer_id, "
    "recipient_peer_id, lamport_clock, timestamp, payload_cbor, signature, received_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// The status condition makes the step one-way. A late or repeated acknowledgement of a delivered
// or read message matches no row, so the first delivered_at stays and the status never falls back
// from read.
constexpr std::string_view kMarkDelivered =
    "UPDATE messages SET status = 'delivered', delivered_at = ? "
    "WHERE message_id = ? AND status IN ('pending', 'sent')";
// A message may go straight from pending or sent to read. delivered_at is not filled in then, so a
// read message can lack a delivery time.
constexpr std::string_view kMarkRead =
    "UPDATE messages SET status = 'read', read_at = ? "
    "WHERE message_id = ? AND status IN ('pending', 'sent', 'delivered')";
// Pending rows are left alone here, unlike in kMarkRead. The statuses are the same two that
// kCountUnread counts, so once this has run that count is zero for the conversation and recipient
// until another such row appears.
constexpr std::string_view kMarkConversationRead =
    "UPDATE messages SET status = 'read', read_at = ? "
    "WHERE conversation_id = ? AND recipient_peer_id = ? AND status IN ('delivered', 'sent')";
constexpr std::string_view kUpdateContent =
    "UPDATE messages SET content_encrypted = ?, edited_at = ? WHERE message_id = ?";
constexpr std::string_view kDeleteMessages = "DELETE FROM messages WHERE conversation_id = ?";
constexpr std::string_view kDeleteEvents = "DELETE FROM message_events WHERE conversation_id = ?";
constexpr std::string_view kMessageExists = "SELECT COUNT(*) FROM messages WHERE message_id = ?";
constexpr std::string_view kCountUnread =
    "SELECT COUNT(*) FROM messages WHERE conversation_id = ? AND recipient_peer_id = ? "
    "AND status IN ('sent', 'delivered')";
// One row per conversation of the local peer (?1), newest first, from the
// summaries the message triggers keep: conversation_latest names each
// conversation's newest row (the lowest row id among rows of that second).
// Where that row is not the local peer's, the newest row that is comes from a
// seek of idx_messages_latest. Unread counts come from conversation_unread.
#define OSTREL_INVOLVES_ME(t) "(" t ".sender_peer_id = ?1 OR " t ".recipient_peer_id = ?1)"
// INDEXED BY makes SQLite refuse to prepare the statement when that index is missing or unusable,
// instead of falling back to a scan. Renaming or dropping the index therefore breaks
// list_conversations outright. The fragment refers to the outer row p and works only inside a
// query that defines it.
#define OSTREL_NEWEST_OF_MINE                                                                \
  "FROM messages f INDEXED BY idx_messages_latest WHERE f.conversation_id = p.conversation_id " \
  "AND " OSTREL_INVOLVES_ME("f") " ORDER BY f.sent_at DESC, f.id LIMIT 1"
#define OSTREL_OTHER_PARTY(t) \
  "CASE WHEN " t ".sender_peer_id = ?1 THEN " t ".recipient_peer_id ELSE " t ".sender_peer_id END"
// Suppose the newest row of a conversation, at 200, is between B and C, and A's own newest row
// there is at 150. For A the first test fails, so both peer_id and last_message_at come from the
// row at 150; with no row of A's at all, EXISTS drops the conversation. CROSS JOIN keeps SQLite
// reading conversation_latest first, one message lookup per summary. The numbered ?1 lets a single
// bound value serve every use.
constexpr std::string_view kListConversations =
    "SELECT p.conversation_id, "
    "CASE WHEN " OSTREL_INVOLVES_ME("p") " THEN " OSTREL_OTHER_PARTY("p") " "
    "ELSE (SELECT " OSTREL_OTHER_PARTY("f") " " OSTREL_NEWEST_OF_MINE ") END AS peer_id, "
    "CASE WHEN " OSTREL_INVOLVES_ME("p") " THEN p.sent_at "
    "ELSE (SELECT f.sent_at " OSTREL_NEWEST_OF_MINE ") END AS last_message_at, "
    "COALESCE((SELECT u.unread_count FROM conversation_unread u WHERE u.conversation_id = p.conversation_id "
    "AND u.recipient_peer_id = ?1), 0) AS unread_count "
    "FROM conversation_latest s CROSS JOIN messages p ON p.id = s.message_row "
    "WHERE " OSTREL_INVOLVES_ME("p") " OR EXISTS (SELECT 1 " OSTREL_NEWEST_OF_MINE ") "
    "ORDER BY last_message_at DESC, p.conversation_id";
#undef OSTREL_OTHER_PARTY
#undef OSTREL_NEWEST_OF_MINE
#undef OSTREL_INVOLVES_ME
// Pages follow one order on both sides of a conversation: sent time, the
// sender's clock, the message id (a row id differs between installations).
#define OSTREL_PAGE_NEWEST " ORDER BY sent_at DESC, lamport_clock DESC, message_id DESC LIMIT ?) "
#define OSTREL_PAGE_OLDEST "ORDER BY sent_at ASC, lamport_clock ASC, message_id ASC"
// The inner query takes the newest rows, the outer one turns them round for display. With messages
// sent at 1 to 5 and a limit of 2, the inner query picks 5 and 4 and the page reads 4, 5. Sorting
// ascending inside would return 1 and 2 instead.
constexpr std::string_view kPage =
    OSTREL_MESSAGE_COLUMNS "FROM (SELECT * FROM messages INDEXED BY idx_messages_order WHERE conversation_id = ?"
    OSTREL_PAGE_NEWEST OSTREL_PAGE_OLDEST;
constexpr std::string_view kPageBefore =
    OSTREL_MESSAGE_COLUMNS "FROM (SELECT * FROM messages INDEXED BY idx_messages_order WHERE conversation_id = ? "
    "AND sent_at < ?" OSTREL_PAGE_NEWEST OSTREL_PAGE_OLDEST;
// The row value compares left to right, a later column deciding only on a tie. Before the key
// (100, 7, "m5"), the rows (99, 9, "z"), (100, 6, "z") and (100, 7, "m4") qualify, while (100, 7,
// "m5") itself does not, so the previous page's boundary message is not repeated.
constexpr std::string_view kPageBeforeKey =
    OSTREL_MESSAGE_COLUMNS "FROM (SELECT * FROM messages INDEXED BY idx_messages_order WHERE conversation_id = ? "
    "AND (sent_at, lamport_clock, message_id) < (?, ?, ?)" OSTREL_PAGE_NEWEST OSTREL_PAGE_OLDEST;
#undef OSTREL_PAGE_NEWEST
#undef OSTREL_PAGE_OLDEST
constexpr std::string_view kGetMessage = OSTREL_MESSAGE_COLUMNS "FROM messages WHERE message_id = ?";

#undef OSTREL_MESSAGE_COLUMNS

// Columns that may be null are read as optionals, the others as plain values. nonce_counter stays
// signed here; casting it to an unsigned 64-bit integer gives back the counter that was inserted.
DbResult<MessageRecord> from_row(Row& r) {
  MessageRecord m{
      .id = r.get<std::int64_t>(0),
      .message_id = r.get<std::string>(1),
      .conversation_id = r.get<std::string>(2),
      .sender_peer_id = r.get<std::string>(3),
      .recipient_peer_id = r.get<std::string>(4),
      .content_encrypted = r.get<Bytes>(5),
      .content_type = r.get<std::string>(6),
      .reply_to_message_id = r.get<std::optional<std::string>>(7),
      .nonce_counter = r.get<std::int64_t>(8),
      .lamport_clock = r.get<std::int64_t>(9),
      .sent_at = r.get<std::int64_t>(10),
      .received_at = r.get<std::optional<std::int64_t>>(11),
      .delivered_at = r.get<std::optional<std::int64_t>>(12),
      .read_at = r.get<std::optional<std::int64_t>>(13),
      .status = r.get<std::string>(14),
      .edited_at = r.get<std::optional<std::int64_t>>(15),
  };
  return r.finish(std::move(m));
}

DbResult<ConversationSummary> summary_from_row(Row& r) {
  ConversationSummary s{
      .conversation_id = r.get<std::string>(0),
      .peer_id = r.get<std::string>(1),
      .last_message_at = r.get<std::int64_t>(2),
      .unread_count = r.get<std::int64_t>(3),
  };
  return r.finish(std::move(s));
}

// For single statements that stand alone. It takes the guard itself, so code that already holds
// one calls execute directly, as delete_conversation_with_events does.
template <class... Args>
DbResult<std::int64_t> changed_rows(Database& db, std::string_view sql, const Args&... args) {
  auto guard = db.conn();
  return execute(*guard, sql, args...);
}

}  // namespace

// These texts must equal the literals in the status conditions above, or the updates and counts
// silently match nothing. The return after the switch serves only values outside the enumeration.
std::string_view message_status_text(MessageStatus status) {
  switch (status) {
    case MessageStatus::Pending: return "pending";
    case MessageStatus::Sent: return "sent";
    case MessageStatus::Delivered: return "delivered";
    case MessageStatus::Read: return "read";
    case MessageStatus::Failed: return "failed";
  }
  return "pending";
}

DbResult<std::int64_t> insert_message_on(Connection& conn, const NewMessage& m) {
  // The cast keeps the bits: a counter of 2^64 - 1 is stored as -1, so SQL sees counters from 2^63
  // upwards as negative numbers.
  auto r = execute(conn, kInsertMessage, m.message_id, m.conversation_id, m.sender_peer_id, m.recipient_peer_id,
                   m.content_encrypted, m.content_type, m.reply_to_message_id,
                   static_cast<std::int64_t>(m.nonce_counter), m.lamport_clock, m.sent_at, m.received_at,
                   message_status_text(m.status));
  if (!r) return r.error();
  // The row id belongs to the connection's latest insert, so it is read before anything else can
  // insert there. Inserts made by triggers do not disturb it, since SQLite restores the value when
  // a trigger ends.
  return conn.last_insert_rowid();
}

DbResult<std::int64_t> insert_message(Database& db, const NewMessage& m) {
  auto guard = db.conn();
  return insert_message_on(*guard, m);
}

DbResult<std::int64_t> insert_message_event_on(Connection& conn, const NewMessageEvent& e) {
  auto r = execute(conn, kInsertEvent, e.event_id, e.event_type, e.message_id, e.conversation_id, e.sender_peer_id,
                   e.recipient_peer_id, e.lamport_clock, e.timestamp, e.payload_cbor, e.signature, unix_now());
  if (!r) return r.error();
  return conn.last_insert_rowid();
}

DbResult<std::int64_t> insert_message_event(Database& db, const NewMessageEvent& e) {
  auto guard = db.conn();
  return insert_message_event_on(*guard, e);
}

DbResult<bool> mark_message_delivered(Database& db, std::int64_t delivered_at, std::string_view message_id) {
  auto n = changed_rows(db, kMarkDelivered, delivered_at, message_id);
  if (!n) return n.error();
  return *n > 0;
}

DbResult<bool> mark_message_read(Database& db, std::int64_t read_at, std::string_view message_id) {
  auto n = changed_rows(db, kMarkRead, read_at, message_id);
  if (!n) return n.error();
  return *n > 0;
}

DbResult<std::int64_t> mark_conversation_messages_read(Database& db, std::int64_t read_at,
                                                       std::string_view conversation_id,
                                                       std::string_view recipient_peer_id) {
  return changed_rows(db, kMarkConversationRead, read_at, conversation_id, recipient_peer_id);
}

DbResult<bool> update_message_content(Database& db, const Bytes& content_encrypted, std::int64_t edited_at,
                                      std::string_view message_id) {
  auto n = changed_rows(db, kUpdateContent, content_encrypted, edited_at, message_id);
  if (!n) return n.error();
  return *n > 0;
}

DbResult<std::int64_t> delete_conversation_messages(Database& db, std::string_view conversation_id) {
  return changed_rows(db, kDeleteMessages, conversation_id);
}

// The guard is declared before the transaction, so the transaction ends first, while the
// connection is still held. Each failing step returns before commit, so events are not deleted for
// good without their messages.
DbResult<std::int64_t> delete_conversation_with_events(Database& db, std::string_view conversation_id) {
  auto guard = db.conn();
  auto tx = Transaction::begin(*guard);
  if (!tx) return tx.error();
  if (auto r = execute(*guard, kDeleteEvents, conversation_id); !r) return r.error();
  auto n = execute(*guard, kDeleteMessages, conversation_id);
  if (!n) return n.error();
  if (auto r = tx->commit(); !r) return r.error();
  // The count from the second delete; the number of events removed is not reported.
  return n;
}

DbResult<bool> message_exists(Database& db, std::string_view message_id) {
  auto guard = db.conn();
  auto st = prepare_bound(*guard, kMessageExists, message_id);
  if (!st) return st.error();
  auto count = query_scalar<std::int64_t>(*st);
  if (!count) return count.error();
  return *count > 0;
}

// Counts the message rows directly, whereas list_conversations takes its number from
// conversation_unread. A conversation without matching rows gives 0, not an error.
DbResult<std::int64_t> count_unread_in_conversation(Database& db, std::string_view conversation_id,
                                                    std::string_view recipient_peer_id) {
  auto guard = db.conn();
  auto st = prepare_bound(*guard, kCountUnread, conversation_id, recipient_peer_id);
  if (!st) return st.error();
  return query_scalar<std::int64_t>(*st);
}

std::string_view conversation_list_statement() { return kListConversations; }

DbResult<std::vector<ConversationSummary>> list_conversations(Database& db, std::string_view local_peer_id) {
  auto guard = db.conn();
  auto st = prepare_bound(*guard, kListConversations, local_peer_id);
  if (!st) return st.error();
  return query_list(*st, summary_from_row);
}

DbResult<std::vector<MessageRecord>> list_messages_page(Database& db, std::string_view conversation_id,
                                                        std::int64_t limit, std::optional<std::int64_t> before,
                                                        const std::optional<MessagePageKey>& before_key) {
  auto guard = db.conn();
  // `before` is tested first, so a before_key given without it is ignored and the newest page is
  // returned. Each branch binds in the order of its statement's placeholders, with the limit last.
  auto st = !before ? prepare_bound(*guard, kPage, conversation_id, limit)
            : !before_key
                ? prepare_bound(*guard, kPageBefore, conversation_id, *before, limit)
                : prepare_bound(*guard, kPageBeforeKey, conversation_id, *before, before_key->lamport_clock,
                                before_key->message_id, limit);
  if (!st) return st.error();
  return query_list(*st, from_row);
}

// Taking the guard by reference shows that the lock is already held; the function acquires none.
// An unknown id is an empty optional, distinct from a database error.
DbResult<std::optional<MessageRecord>> get_message_on_conn(ConnGuard& conn, std::string_view message_id) {
  auto st = prepare_bound(*conn, kGetMessage, message_id);
  if (!st) return st.error();
  return query_optional(*st, from_row);
}

}  // namespace ostrel::db

// Lamport clocks, send counters, received nonces and sync cursors: the
// persisted counters of the protocols, operations of Database.
#include <algorithm>
#include <limits>

#include "src/db/connection.h"
#include "src/db/send_counters.h"

namespace ostrel::db {
namespace {

constexpr std::string_view kSelectLamport = "SELECT current_value FROM lamport_clocks WHERE author_peer_id = ?";
// Overwrites the stored clock without comparing, so the value must come from a read in the same
// transaction.
constexpr std::string_view kUpsertLamport =
    "INSERT INTO lamport_clocks (author_peer_id, current_value) VALUES (?, ?) "
    "ON CONFLICT(author_peer_id) DO UPDATE SET current_value = excluded.current_value";
// MAX keeps the clock from moving back: with 7 stored, observing 5 leaves 7 and observing 9 stores
// 9.
constexpr std::string_view kObserveLamport =
    "INSERT INTO lamport_clocks (author_peer_id, current_value) VALUES (?, ?) "
    "ON CONFLICT(author_peer_id) DO UPDATE SET current_value = MAX(current_value, excluded.current_value)";

constexpr std::string_view kSelectSendCounter = "SELECT send_counter FROM conversation_counters WHERE conversation_id = ?";
// A new row starts with highest_received_counter at 0; on conflict that column is left untouched,
// so sending does not disturb the receive side.
constexpr std::string_view kUpsertSendCounter =
    "INSERT INTO conversation_counters (conversation_id, send_counter, highest_received_counter) VALUES (?, ?, 0) "
    "ON CONFLICT(conversation_id) DO UPDATE SET send_counter = excluded.send_counter";

// Has no ON CONFLICT clause on purpose of its caller: a duplicate must surface as a constraint
// violation, which insert_received_nonce_on reads as a replay.
constexpr std::string_view kInsertNonce =
    "INSERT INTO received_nonces (conversation_id, sender_peer_id, nonce_counter, received_at) VALUES (?, ?, ?, ?)";
constexpr std::string_view kRaiseHighestReceived =
    "UPDATE conversation_counters SET highest_received_counter = MAX(highest_received_counter, ?) "
    "WHERE conversation_id = ?";

constexpr std::string_view kSelectCursors =
    "SELECT author_peer_id, highest_lamport_clock FROM sync_cursors WHERE source_peer_id = ? AND sync_type = ?";
// The clock only rises, but last_sync_at is replaced even when the clock stays the same.
constexpr std::string_view kUpsertCursor =
    "INSERT INTO sync_cursors (source_peer_id, sync_type, author_peer_id, highest_lamport_clock, last_sync_at) "
    "VALUES (?, ?, ?, ?, ?) "
    "ON CONFLICT(source_peer_id, sync_type, author_peer_id) DO UPDATE SET "
    "highest_lamport_clock = MAX(highest_lamport_clock, excluded.highest_lamport_clock), "
    "last_sync_at = excluded.last_sync_at";

// Reads a stored counter: no row is 0; a failed read, a value that is not an
// integer or a negative one fails, so a counter never starts over.
DbResult<std::int64_t> read_counter(Connection& conn, std::string_view sql, std::string_view key) {
  auto st = prepare_bound(conn, sql, key);
  if (!st) return st.error();
  auto v = query_optional(*st, [](Row& r) { return r.finish(r.get<std::int64_t>(0)); });
  if (!v) return v.error();
  // The outer result tells whether the read worked, the inner optional whether a row exists; a
  // missing row counts as 0, so the first number handed out is 1.
  if (!*v) return 0;
  if (**v < 0) return wrapper_error("Stored counter is negative");
  return **v;
}

// The caller passes the time in, so a batch can give its entries one common stamp.
DbResult<void> upsert_cursor_on(Connection& conn, std::string_view source, std::string_view sync_type,
                                std::string_view author, std::int64_t clock, std::int64_t now) {
  auto r = execute(conn, kUpsertCursor, source, sync_type, author, clock, now);
  if (!r) return r.error();
  return {};
}

}  // namespace

// Reads and writes in two statements, so the caller must hold the connection and run a transaction
// around it; otherwise a failure later in the caller's work could not undo the step.
DbResult<std::int64_t> next_lamport_clock_on(Connection& conn, std::string_view author_peer_id) {
  auto stored = read_counter(conn, kSelectLamport, author_peer_id);
  if (!stored) return stored.error();
  // Tested before adding 1, because signed overflow is undefined behaviour and a wrapped clock
  // would be negative, which read_counter rejects.
  if (*stored == std::numeric_limits<std::int64_t>::max()) return wrapper_error("Lamport clock exhausted");
  const std::int64_t next = *stored + 1;
  if (auto r = execute(conn, kUpsertLamport, author_peer_id, next); !r) return r.error();
  return next;
}

// Goes through the variant that takes a connection, since the mutex held by the guard is not
// re-entrant. An early return leaves the transaction uncommitted, so the clock is not advanced.
DbResult<std::int64_t> Database::next_lamport_clock(std::string_view author_peer_id) {
  auto guard = conn();
  auto tx = Transaction::begin(*guard);
  if (!tx) return tx.error();
  auto next = next_lamport_clock_on(*guard, author_peer_id);
  if (!next) return next.error();
  if (auto r = tx->commit(); !r) return r.error();
  return next;
}

DbResult<void> observe_lamport_clock_on(Connection& conn, std::string_view author_peer_id, std::int64_t observed) {
  if (auto r = execute(conn, kObserveLamport, author_peer_id, observed); !r) return r.error();
  return {};
}

// Raises the receiver's own clock, not the sender's, to the received value or to
// kMaxFollowedLamportClock, whichever is smaller. A lower received value changes nothing.
DbResult<void> follow_received_lamport_clock_on(Connection& conn, std::string_view receiver_peer_id,
                                                std::int64_t received) {
  // A peer's clock near the end of the range would leave ours no room to grow.
  return observe_lamport_clock_on(conn, receiver_peer_id, std::min(received, kMaxFollowedLamportClock));
}

// A single upsert is atomic by itself, so no explicit transaction is opened.
DbResult<void> Database::observe_lamport_clock(std::string_view author_peer_id, std::int64_t observed) {
  auto guard = conn();
  return observe_lamport_clock_on(*guard, author_peer_id, observed);
}

DbResult<std::uint64_t> next_send_counter_on(Connection& conn, std::string_view conversation_id) {
  auto stored = read_counter(conn, kSelectSendCounter, conversation_id);
  if (!stored) return stored.error();
  if (*stored == std::numeric_limits<std::int64_t>::max()) return wrapper_error("Send counter exhausted");
  // The check above keeps next at or below the int64 maximum, so the cast back for storage loses
  // nothing. With 41 stored, 42 is written and returned; with no row, 1.
  const std::uint64_t next = static_cast<std::uint64_t>(*stored) + 1;
  if (auto r = execute(conn, kUpsertSendCounter, conversation_id, static_cast<std::int64_t>(next)); !r) {
    return r.error();
  }
  return next;
}

DbResult<std::uint64_t> Database::next_send_counter(std::string_view conversation_id) {
  auto guard = conn();
  auto tx = Transaction::begin(*guard);
  if (!tx) return tx.error();
  auto next = next_send_counter_on(*guard, conversation_id);
  if (!next) return next.error();
  // The number is handed out only after the commit succeeds, so a caller never gets a counter that
  // the store has not recorded.
  if (auto r = tx->commit(); !r) return r.error();
  return next;
}

// Inserts the nonce first and lets the table's constraints detect a repeat, so no separate lookup
// is needed. A replay returns before the highest received counter is touched. The two statements
// belong together, so the caller should supply the transaction.
DbResult<bool> insert_received_nonce_on(Connection& conn, std::string_view conversation_id,
                                        std::string_view sender_peer_id, std::int64_t nonce_counter) {
  if (auto r = execute(conn, kInsertNonce, conversation_id, sender_peer_id, nonce_counter, unix_now()); !r) {
    if (is_constraint_violation(r.error())) return false;  // a replay
    return r.error();
  }
  if (auto r = execute(conn, kRaiseHighestReceived, nonce_counter, conversation_id); !r) return r.error();
  return true;
}

DbResult<bool> Database::record_received_nonce(std::string_view conversation_id, std::string_view sender_peer_id,
                                               std::int64_t nonce_counter) {
  auto guard = conn();
  auto tx = Transaction::begin(*guard);
  if (!tx) return tx.error();
  auto fresh = insert_received_nonce_on(*guard, conversation_id, sender_peer_id, nonce_counter);
  // Covers both a database error and a replay, passing either one on unchanged.
  if (!fresh || !*fresh) return fresh;  // the transaction rolls back
  if (auto r = tx->commit(); !r) return r.error();
  return true;
}

DbResult<SyncCursor> Database::get_sync_cursors(std::string_view source_peer_id, std::string_view sync_type) {
  auto guard = conn();
  auto st = prepare_bound(*guard, kSelectCursors, source_peer_id, sync_type);
  if (!st) return st.error();
  SyncCursor out;
  // Steps until no row is left; a source without cursors gives an empty map. An error midway
  // returns the error and drops the entries gathered so far.
  for (;;) {
    auto more = st->step();
    if (!more) return more.error();
    if (!*more) return out;
    Row row(*st);
    auto author = row.get<std::string>(0);
    auto clock = row.get<std::int64_t>(1);
    // Checked once after both columns are read and before the entry is stored; finish() is called
    // here just to obtain the recorded error.
    if (!row.ok()) return row.finish(0).error();
    out[std::move(author)] = clock;
  }
}

DbResult<void> Database::upsert_sync_cursor(std::string_view source_peer_id, std::string_view sync_type,
                                            std::string_view author_peer_id, std::int64_t lamport_clock) {
  auto guard = conn();
  return upsert_cursor_on(*guard, source_peer_id, sync_type, author_peer_id, lamport_clock, unix_now());
}

DbResult<void> Database::upsert_sync_cursors(const SyncCursor& cursors, std::string_view source_peer_id,
                                             std::string_view sync_type) {
  auto guard = conn();
  auto tx = Transaction::begin(*guard);
  if (!tx) return tx.error();
  // Read once, so the whole batch carries the same last_sync_at.
  const std::int64_t now = unix_now();
  for (const auto& [author, clock] : cursors) {
    // The first failure returns before the commit, so entries already written in this loop are
    // undone too.
    if (auto r = upsert_cursor_on(*guard, source_peer_id, sync_type, author, clock, now); !r) return r.error();
  }
  return tx->commit();
}

}  // namespace ostrel::db

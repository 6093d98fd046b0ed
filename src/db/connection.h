// The store handle of a profile: the database file path and its one SQLite
// connection behind one mutex. Every statement of the system runs while
// holding the guard returned by Database::conn().
//
// Thread safety: every member may be called from any thread. The mutex is not
// re-entrant: an operation that already holds a ConnGuard must not call a
// Database member or repository function that takes the guard again; it uses
// the *_on_conn variants instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "src/db/sqlite.h"

namespace ostrel::db {

// Exclusive access to the connection; releases the mutex when destroyed.
// A guard destroyed while an exception unwinds the stack marks the lock
// poisoned; the mark is never cleared.
class ConnGuard {
 public:
  ConnGuard(ConnGuard&& other) noexcept;
  ConnGuard& operator=(ConnGuard&&) = delete;
  ConnGuard(const ConnGuard&) = delete;
  ~ConnGuard();

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_; }

 private:
  friend class Database;
  ConnGuard(std::unique_lock<std::mutex> lock, Connection* conn, std::atomic<bool>* poisoned);
  std::unique_lock<std::mutex> lock_;
  Connection* conn_;
  std::atomic<bool>* poisoned_;
  int exceptions_at_entry_;
};

// Per author: the highest Lamport clock received.
using SyncCursor = std::map<std::string, std::int64_t>;

class Database {
 public:
  // Creates the parent folder when needed, opens or creates the file, turns
  // foreign keys on, runs the migrations and logs "Database initialized at {}".
  // ":memory:" opens a private in-memory database.
  static DbResult<std::shared_ptr<Database>> open(const std::filesystem::path& path);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Blocks until the connection is free. On a poisoned lock logs an ERROR line
  // and hands out the connection unchanged. Never fails.
  ConnGuard conn();

  // Runs every migration above the stored version, each in its own
  // transaction; stops at the first failure. Called by open().
  DbResult<void> run_migrations();

  const std::filesystem::path& path() const { return path_; }
  // True once a holder of the guard ended by an exception.
  bool poisoned() const { return poisoned_.load(); }

  // ---- Protocol counters and cursors ----

  // The author's next Lamport clock (1 for a new author), in one transaction.
  DbResult<std::int64_t> next_lamport_clock(std::string_view author_peer_id);
  // Raises the author's clock to at least `observed`.
  DbResult<void> observe_lamport_clock(std::string_view author_peer_id, std::int64_t observed);
  // The conversation's next send counter (1 for a new conversation), in one transaction.
  DbResult<std::uint64_t> next_send_counter(std::string_view conversation_id);
  // True when the counter is new for (conversation, sender); false on a replay,
  // in which case nothing is stored.
  DbResult<bool> record_received_nonce(std::string_view conversation_id, std::string_view sender_peer_id,
                                       std::int64_t nonce_counter);
  // Author -> highest clock for a source peer and sync type; empty when none.
  DbResult<SyncCursor> get_sync_cursors(std::string_view source_peer_id, std::string_view sync_type);
  // Raises one cursor (never lowers it) and stamps last_sync_at with now.
  DbResult<void> upsert_sync_cursor(std::string_view source_peer_id, std::string_view sync_type,
                                    std::string_view author_peer_id, std::int64_t lamport_clock);
  // The same upsert for every entry, all in one transaction: all or none.
  DbResult<void> upsert_sync_cursors(const SyncCursor& cursors, std::string_view source_peer_id,
                                     std::string_view sync_type);

 private:
  Database(std::filesystem::path path, std::unique_ptr<Connection> conn);

  std::filesystem::path path_;
  std::unique_ptr<Connection> conn_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

// The same counter steps for a caller that holds the lock and runs its own
// transaction: raise an author's clock; record a received nonce (false on a
// replay, nothing kept by the statement).
DbResult<void> observe_lamport_clock_on(Connection& conn, std::string_view author_peer_id, std::int64_t observed);
DbResult<bool> insert_received_nonce_on(Connection& conn, std::string_view conversation_id,
                                        std::string_view sender_peer_id, std::int64_t nonce_counter);

// Copies the write-ahead log into the database file and cuts it to nothing,
// so no page it held stays on disk; removes a rollback journal left beside
// `file` by an older build. Outside a transaction only.
DbResult<void> truncate_write_ahead_log(Connection& conn, const std::filesystem::path& file);

}  // namespace ostrel::db

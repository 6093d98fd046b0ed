#include "src/db/repositories/post_deletions_repo.h"

namespace ostrel::db {
namespace {

constexpr std::string_view kRemember =
    "INSERT INTO remembered_deletions (post_id, author_peer_id, lamport_clock) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (post_id, author_peer_id) DO UPDATE SET lamport_clock = MAX(lamport_clock, excluded.lamport_clock)";
constexpr std::string_view kIsRemembered =
    "SELECT EXISTS (SELECT 1 FROM remembered_deletions WHERE post_id = ?1 AND author_peer_id = ?2 "
    "AND lamport_clock >= ?3)";
// Everything below the author's keep-th highest clock.
constexpr std::string_view kPrune =
    "DELETE FROM remembered_deletions WHERE author_peer_id = ?1 AND lamport_clock < ("
    "SELECT lamport_clock FROM remembered_deletions WHERE author_peer_id = ?1 "
    "ORDER BY lamport_clock DESC LIMIT 1 OFFSET ?2 - 1)";
constexpr std::string_view kQueueRelay =
    "INSERT OR IGNORE INTO relay_deletions_pending (post_id, queued_at) VALUES (?1, ?2)";
constexpr std::string_view kLastPendingRelay = "SELECT COALESCE(MAX(id), 0) FROM relay_deletions_pending";
constexpr std::string_view kPendingRelay =
    "SELECT post_id FROM relay_deletions_pending WHERE ?1 < 0 OR id <= ?1 ORDER BY id";
constexpr std::string_view kSettleRelay = "DELETE FROM relay_deletions_pending WHERE post_id = ?1";

}  // namespace

DbResult<void> remember_deletion_on(Connection& conn, std::string_view post_id, std::string_view author_peer_id,
                                    std::int64_t lamport_clock) {
  if (auto r = execute(conn, kRemember, post_id, author_peer_id, lamport_clock); !r) return r.error();
  return {};
}

DbResult<bool> is_remembered_deletion_on(Connection& conn, std::string_view post_id, std::string_view author_peer_id,
                                         std::int64_t lamport_clock) {
  auto st = prepare_bound(conn, kIsRemembered, post_id, author_peer_id, lamport_clock);
  if (!st) return st.error();
  auto found = query_scalar<std::int64_t>(*st);
  if (!found) return found.error();
  return *found != 0;
}

DbResult<bool> is_remembered_deletion(Database& db, std::string_view post_id, std::string_view author_peer_id,
                                      std::int64_t lamport_clock) {
  auto guard = db.conn();
  return is_remembered_deletion_on(*guard, post_id, author_peer_id, lamport_clock);
}

DbResult<std::int64_t> prune_remembered_deletions(Database& db, std::string_view author_peer_id, std::int64_t keep) {
  if (keep < 1) keep = 1;
  auto guard = db.conn();
  return execute(*guard, kPrune, author_peer_id, keep);
}

DbResult<void> queue_relay_deletion_on(Connection& conn, std::string_view post_id, std::int64_t queued_at) {
  if (auto r = execute(conn, kQueueRelay, post_id, queued_at); !r) return r.error();
  return {};
}

DbResult<std::int64_t> last_pending_relay_deletion(Database& db) {
  auto guard = db.conn();
  auto st = guard->prepare(kLastPendingRelay);
  if (!st) return st.error();
  return query_scalar<std::int64_t>(*st);
}

DbResult<std::vector<std::string>> list_pending_relay_deletions(Database& db, std::int64_t up_to) {
  auto guard = db.conn();
  auto st = prepare_bound(*guard, kPendingRelay, up_to);
  if (!st) return st.error();
  return query_list(*st, [](Row& r) { return r.finish(r.get<std::string>(0)); });
}

DbResult<bool> settle_relay_deletion(Database& db, std::string_view post_id) {
  auto guard = db.conn();
  auto n = execute(*guard, kSettleRelay, post_id);
  if (!n) return n.error();
  return *n > 0;
}

}  // namespace ostrel::db

/*
 * Keeps what must outlast a post's own row: other authors' deletions of posts not held, and
 * withdrawals still owed to relays. On the relay side, mark_relay_sent notes a post as handed
 * over, queue_relay_deletion_on turns that note into a pending row, list_due_relay_deletions pages
 * through such rows and settle_relay_deletion removes one. In between, sent_at alone decides
 * whether a row is due again. Functions ending in _on use the caller's connection and can join its
 * transaction; the others take the lock through db.conn().
 */
#include "src/db/repositories/post_deletions_repo.h"

namespace ostrel::db {
namespace {

// A repeated or late deletion can't lower the stored clock: with 7 stored, 5 leaves 7 and 9 raises
// it to 9.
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
// The SELECT is the check: a post that is missing, foreign, not public or deleted yields no row,
// so nothing is inserted.
constexpr std::string_view kMarkSent =
    "INSERT OR IGNORE INTO relay_sent_posts (post_id) SELECT post_id FROM posts "
    "WHERE post_id = ?1 AND is_local = 1 AND visibility = 'public' AND deleted_at IS NULL";
constexpr std::string_view kIsSent = "SELECT EXISTS (SELECT 1 FROM relay_sent_posts WHERE post_id = ?1)";
constexpr std::string_view kQueueRelay =
    "INSERT OR IGNORE INTO relay_deletions_pending (post_id, queued_at) "
    "SELECT post_id, ?2 FROM relay_sent_posts WHERE post_id = ?1";
constexpr std::string_view kForgetSent = "DELETE FROM relay_sent_posts WHERE post_id = ?1";
// Ids only grow, so at most `?1` rows stay.
constexpr std::string_view kBoundRelay =
    "DELETE FROM relay_deletions_pending WHERE id <= (SELECT MAX(id) FROM relay_deletions_pending) - ?1";
// MAX over an empty table is NULL; COALESCE makes it a readable 0.
constexpr std::string_view kLastPendingRelay = "SELECT COALESCE(MAX(id), 0) FROM relay_deletions_pending";
// ?1 is exclusive and ?2 inclusive. With ?3 = 500, a row never sent or sent at 500 is due, one
// sent at 501 is not.
constexpr std::string_view kDueRelay =
    "SELECT id, post_id FROM relay_deletions_pending WHERE id > ?1 AND (?2 < 0 OR id <= ?2) "
    "AND (sent_at IS NULL OR sent_at <= ?3) ORDER BY id LIMIT ?4";
constexpr std::string_view kSentRelay = "UPDATE relay_deletions_pending SET sent_at = ?2 WHERE post_id = ?1";
constexpr std::string_view kReleaseRelay = "UPDATE relay_deletions_pending SET sent_at = NULL WHERE post_id = ?1";
constexpr std::string_view kReleaseAllRelay =
    "UPDATE relay_deletions_pending SET sent_at = NULL WHERE sent_at IS NOT NULL";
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

// With keep 3 and clocks 9, 8, 6, 4 the subquery finds 6, and only 4 goes. With fewer than keep
// rows it is NULL, the comparison fails and nothing is deleted. Rows tied at the cutoff clock
// stay.
DbResult<std::int64_t> prune_remembered_deletions(Database& db, std::string_view author_peer_id, std::int64_t keep) {
  if (keep < 1) keep = 1;
  auto guard = db.conn();
  return execute(*guard, kPrune, author_peer_id, keep);
}

DbResult<bool> mark_relay_sent(Database& db, std::string_view post_id) {
  auto guard = db.conn();
  if (auto r = execute(*guard, kMarkSent, post_id); !r) return r.error();
  // The insert's row count can't answer this, since it is 0 both for a post already marked and for
  // one refused.
  auto st = prepare_bound(*guard, kIsSent, post_id);
  if (!st) return st.error();
  auto sent = query_scalar<std::int64_t>(*st);
  if (!sent) return sent.error();
  return *sent != 0;
}

DbResult<void> queue_relay_deletion_on(Connection& conn, std::string_view post_id, std::int64_t queued_at) {
  auto queued = execute(conn, kQueueRelay, post_id, queued_at);
  if (!queued) return queued.error();
  if (*queued == 0) return {};
  // Must follow the queueing insert, which reads the mark removed here. The statements form one
  // change only inside a transaction of the caller's.
  if (auto r = execute(conn, kForgetSent, post_id); !r) return r.error();
  // With a limit of 10000 and a newest id of 10005, ids up to 5 are dropped.
  if (auto r = execute(conn, kBoundRelay, kMaxPendingRelayDeletions); !r) return r.error();
  return {};
}

// Used as a page's up_to, this id keeps deletions queued later out of a sweep; 0 then selects
// nothing, as only a negative bound is open.
DbResult<std::int64_t> last_pending_relay_deletion(Database& db) {
  auto guard = db.conn();
  auto st = guard->prepare(kLastPendingRelay);
  if (!st) return st.error();
  return query_scalar<std::int64_t>(*st);
}

DbResult<std::vector<PendingRelayDeletion>> list_due_relay_deletions(Database& db, const RelayDeletionPage& page) {
  auto guard = db.conn();
  auto st = prepare_bound(*guard, kDueRelay, page.after, page.up_to, page.sent_before, page.limit);
  if (!st) return st.error();
  return query_list(*st, [](Row& r) {
    PendingRelayDeletion d{r.get<std::int64_t>(0), r.get<std::string>(1)};
    return r.finish(std::move(d));
  });
}

// A post id that is no longer pending changes no row and still succeeds.
DbResult<void> mark_relay_deletion_sent(Database& db, std::string_view post_id, std::int64_t sent_at) {
  auto guard = db.conn();
  if (auto r = execute(*guard, kSentRelay, post_id, sent_at); !r) return r.error();
  return {};
}

DbResult<void> release_relay_deletion(Database& db, std::string_view post_id) {
  auto guard = db.conn();
  if (auto r = execute(*guard, kReleaseRelay, post_id); !r) return r.error();
  return {};
}

DbResult<void> release_relay_deletions(Database& db) {
  auto guard = db.conn();
  if (auto r = execute(*guard, kReleaseAllRelay); !r) return r.error();
  return {};
}

DbResult<bool> settle_relay_deletion(Database& db, std::string_view post_id) {
  auto guard = db.conn();
  auto n = execute(*guard, kSettleRelay, post_id);
  if (!n) return n.error();
  return *n > 0;
}

}  // namespace ostrel::db

/*
 * Remembers the last fetch error per media hash and keeps the table bounded. Remembering writes
 * the row and then prunes by row id, in one transaction; lookup and forgetting are single
 * statements by hash.
 */
#include "src/db/repositories/media_failures_repo.h"

namespace ostrel::db {
namespace {

// REPLACE gives the row a new, highest id.
constexpr std::string_view kRemember =
    "INSERT OR REPLACE INTO media_fetch_failures (media_hash, error, failed_at) VALUES (?1, ?2, ?3)";
// The subquery skips the ?1 newest rows and yields the next id. With a bound of 2000 and ids 1 to
// 2001 it yields 1, so row 1 goes. With 2000 rows or fewer it yields NULL, the comparison is never
// true and nothing is deleted.
constexpr std::string_view kPrune =
    "DELETE FROM media_fetch_failures WHERE id <= "
    "(SELECT id FROM media_fetch_failures ORDER BY id DESC LIMIT 1 OFFSET ?1)";
constexpr std::string_view kFailure = "SELECT error FROM media_fetch_failures WHERE media_hash = ?1";
constexpr std::string_view kForget = "DELETE FROM media_fetch_failures WHERE media_hash = ?1";

}  // namespace

DbResult<void> remember_media_fetch_failure(Database& db, std::string_view media_hash, std::string_view error) {
  auto guard = db.conn();
  auto tx = Transaction::begin(*guard, "BEGIN IMMEDIATE");
  if (!tx) return tx.error();
  if (auto r = execute(*guard, kRemember, media_hash, error, unix_now()); !r) return r.error();
  if (auto r = execute(*guard, kPrune, static_cast<std::int64_t>(kMaxMediaFetchFailures)); !r) return r.error();
  return tx->commit();
}

DbResult<std::optional<std::string>> media_fetch_failure(Database& db, std::string_view media_hash) {
  auto guard = db.conn();
  auto st = prepare_bound(*guard, kFailure, media_hash);
  if (!st) return st.error();
  return query_optional(*st, [](Row& row) { return row.finish(row.get<std::string>(0)); });
}

DbResult<void> forget_media_fetch_failure(Database& db, std::string_view media_hash) {
  // The temporary guard lives until the end of this full expression, so it covers the statement.
  auto r = execute(*db.conn(), kForget, media_hash);
  if (!r) return r.error();
  return {};
}

}  // namespace ostrel::db

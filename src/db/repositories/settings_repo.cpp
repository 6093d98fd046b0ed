/*
 * Reads and writes settings as single SQL statements, each run while the guard from db.conn() is
 * held. The local discovery pair keeps its flag as the text "true" or "false" through the two
 * general functions.
 */
#include "src/db/repositories/settings_repo.h"

namespace ostrel::db {
namespace {

constexpr std::string_view kGet = "SELECT value FROM settings WHERE key = ?";
constexpr std::string_view kSet =
    "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, ?) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at";

}  // namespace

DbResult<std::optional<std::string>> get_setting(Database& db, std::string_view key) {
  // Declared before the statement, so destroyed after it: the statement goes back to the
  // connection while the guard is still held.
  auto guard = db.conn();
  auto st = prepare_bound(*guard, kGet, key);
  if (!st) return st.error();
  return query_optional(*st, [](Row& r) { return r.finish(r.get<std::string>(0)); });
}

DbResult<void> set_setting(Database& db, std::string_view key, std::string_view value) {
  auto guard = db.conn();
  auto r = execute(*guard, kSet, key, value, unix_now());
  if (!r) return r.error();
  return {};
}

DbResult<bool> local_discovery_enabled(Database& db) {
  auto value = get_setting(db, kLocalDiscoveryKey);
  if (!value) return value.error();
  // A missing row is nullopt, which also differs from "false", so the answer is true.
  return *value != std::optional<std::string>("false");
}

DbResult<void> set_local_discovery(Database& db, bool enabled) {
  return set_setting(db, kLocalDiscoveryKey, enabled ? "true" : "false");
}

}  // namespace ostrel::db

#include "src/db/repositories/profile_data_repo.h"

#include <string>
#include <vector>

namespace ostrel::db {
namespace {

constexpr std::string_view kListTables =
    "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
    "AND name NOT IN ('schema_version', 'bootstrap_nodes') ORDER BY name";

// A table name from the schema as an SQL identifier.
std::string quoted(const std::string& name) {
  std::string out = "\"";
  for (const char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

}  // namespace

DbResult<void> erase_profile_data(Database& db) {
  auto guard = db.conn();
  {
    auto tx = Transaction::begin(*guard, "BEGIN IMMEDIATE");
    if (!tx) return tx.error();
    // Rows go table by table; references are checked once, at the commit.
    if (auto r = execute(*guard, "PRAGMA defer_foreign_keys = ON"); !r) return r.error();
    auto st = guard->prepare(kListTables);
    if (!st) return st.error();
    auto tables = query_list(*st, [](Row& r) { return r.finish(r.get<std::string>(0)); });
    if (!tables) return tables.error();
    for (const auto& table : *tables) {
      if (auto r = execute(*guard, "DELETE FROM " + quoted(table)); !r) return r.error();
    }
    if (auto r = tx->commit(); !r) return r.error();
  }
  if (auto r = execute(*guard, "VACUUM"); !r) return r.error();
  // The log holds the pages the erase and the compaction wrote.
  return truncate_write_ahead_log(*guard, db.path());
}

}  // namespace ostrel::db

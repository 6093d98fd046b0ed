/*
 * Turns each call into SQL on bootstrap_nodes, holding the guard from db.conn() until the function
 * returns, so a statement and what is read after it belong to one hold of the connection. The
 * first error ends the call and is handed back. Reads go through fixed statements whose column
 * order from_row relies on, while updates assemble their SET list from the fields given.
 */
#include "src/db/repositories/bootstrap_repo.h"

#include <variant>

namespace ostrel::db {
namespace {

constexpr std::string_view kInsertNode =
    "INSERT INTO bootstrap_nodes (address, name, priority, is_default, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?)";
constexpr std::string_view kNodeExists = "SELECT COUNT(*) FROM bootstrap_nodes WHERE address = ?";
constexpr std::string_view kListAll =
    "SELECT id, address, name, is_enabled, priority, is_default, last_connected_at, created_at, updated_at "
    "FROM bootstrap_nodes ORDER BY priority ASC, created_at ASC";
constexpr std::string_view kListEnabled =
    "SELECT id, address, name, is_enabled, priority, is_default, last_connected_at, created_at, updated_at "
    "FROM bootstrap_nodes WHERE is_enabled = 1 ORDER BY priority ASC, created_at ASC";
// Within one priority, nodes last connected at 900, at 500 and never come out in that order.
constexpr std::string_view kEnabledAddresses =
    "SELECT address FROM bootstrap_nodes WHERE is_enabled = 1 "
    "ORDER BY priority ASC, last_connected_at DESC NULLS LAST";
// The is_default test sits in the statement, so a default row is not matched and the change count
// stays 0.
constexpr std::string_view kDeleteNode = "DELETE FROM bootstrap_nodes WHERE id = ? AND is_default = 0";

// Reads by position: kListAll and kListEnabled must both keep these nine columns in this order, or
// values land in the wrong fields.
DbResult<BootstrapNodeRecord> from_row(Row& r) {
  BootstrapNodeRecord n{
      .id = r.get<std::int64_t>(0),
      .address = r.get<std::string>(1),
      .name = r.get<std::optional<std::string>>(2),
      .is_enabled = r.get<bool>(3),
      .priority = r.get<std::int32_t>(4),
      .is_default = r.get<bool>(5),
      .last_connected_at = r.get<std::optional<std::int64_t>>(6),
      .created_at = r.get<std::int64_t>(7),
      .updated_at = r.get<std::int64_t>(8),
  };
  return r.finish(std::move(n));
}

}  // namespace

DbResult<std::int64_t> insert_bootstrap_node(Database& db, std::string_view address,
                                             const std::optional<std::string>& name,
                                             std::optional<std::int32_t> priority, bool is_default) {
  auto guard = db.conn();
  const std::int64_t now = unix_now();
  auto r = execute(*guard, kInsertNode, address, name, priority.value_or(0), is_default, now, now);
  if (!r) return r.error();
  return guard->last_insert_rowid();
}

DbResult<bool> bootstrap_node_exists(Database& db, std::string_view address) {
  auto guard = db.conn();
  auto st = prepare_bound(*guard, kNodeExists, address);
  if (!st) return st.error();
  auto count = query_scalar<std::int32_t>(*st);
  if (!count) return count.error();
  return *count > 0;
}

DbResult<std::vector<BootstrapNodeRecord>> list_bootstrap_nodes(Database& db, bool enabled_only) {
  auto guard = db.conn();
  auto st = guard->prepare(enabled_only ? kListEnabled : kListAll);
  if (!st) return st.error();
  return query_list(*st, from_row);
}

DbResult<std::vector<std::string>> list_enabled_bootstrap_addresses(Database& db) {
  auto guard = db.conn();
  auto st = guard->prepare(kEnabledAddresses);
  if (!st) return st.error();
  return query_list(*st, [](Row& r) { return r.finish(r.get<std::string>(0)); });
}

DbResult<bool> delete_bootstrap_node(Database& db, std::int64_t id) {
  auto guard = db.conn();
  auto changed = execute(*guard, kDeleteNode, id);
  if (!changed) return changed.error();
  return *changed > 0;
}

DbResult<bool> update_bootstrap_node_row(Database& db, std::int64_t id, const std::optional<std::string>& name,
                                         std::optional<bool> is_enabled, std::optional<std::int32_t> priority) {
  auto guard = db.conn();
  // Only the clause list is built at run time; every value is bound.
  using Value = std::variant<std::int64_t, std::string>;
  // Starting with updated_at keeps the SET list from being empty and lets each later clause begin
  // with a comma. With a name and a priority given, the SQL reads SET updated_at = ?, name = ?,
  // priority = ? WHERE id = ?, and values holds the time, name, priority and id in that order.
  std::string clauses = "updated_at = ?";
  std::vector<Value> values{unix_now()};
  // An absent name leaves the column as it is, so this call cannot set it back to NULL.
  if (name) {
    clauses += ", name = ?";
    values.emplace_back(*name);
  }
  if (is_enabled) {
    clauses += ", is_enabled = ?";
    values.emplace_back(std::int64_t{*is_enabled ? 1 : 0});
  }
  if (priority) {
    clauses += ", priority = ?";
    values.emplace_back(std::int64_t{*priority});
  }
  values.emplace_back(id);
  const std::string sql = "UPDATE bootstrap_nodes SET " + clauses + " WHERE id = ?";

  auto st = guard->prepare(sql);
  if (!st) return st.error();
  int index = 0;
  for (const auto& v : values) {
    // SQLite numbers parameters from 1, hence the increment before use.
    auto r = std::visit([&](const auto& x) { return st->bind(++index, x); }, v);
    if (!r) return r.error();
  }
  auto changed = st->execute();
  if (!changed) return changed.error();
  // A matched row counts as changed even when no field was given, so false means there is no such
  // id.
  return *changed > 0;
}

}  // namespace ostrel::db

// Configured bootstrap and relay node addresses (table bootstrap_nodes).
// The repository checks nothing about an address; callers parse it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/db/connection.h"

namespace ostrel::db {

struct BootstrapNodeRecord {
  std::int64_t id = 0;
  std::string address;  // a multiaddress
  std::optional<std::string> name;
  bool is_enabled = true;
  std::int32_t priority = 0;  // lower is tried first
  bool is_default = false;
  std::optional<std::int64_t> last_connected_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  friend bool operator==(const BootstrapNodeRecord&, const BootstrapNodeRecord&) = default;
};

// Inserts an enabled node (priority 0 when absent) stamped now; returns the row
// id. A known address fails with the unique-constraint error.
DbResult<std::int64_t> insert_bootstrap_node(Database& db, std::string_view address,
                                             const std::optional<std::string>& name,
                                             std::optional<std::int32_t> priority, bool is_default);
// Exact, case-sensitive address match.
DbResult<bool> bootstrap_node_exists(Database& db, std::string_view address);
// By priority, then oldest first.
DbResult<std::vector<BootstrapNodeRecord>> list_bootstrap_nodes(Database& db, bool enabled_only);
// Enabled addresses by priority, then most recently connected first (never connected last).
DbResult<std::vector<std::string>> list_enabled_bootstrap_addresses(Database& db);
// Never deletes a default node: answers false for it as for an unknown id.
DbResult<bool> delete_bootstrap_node(Database& db, std::int64_t id);
// Sets updated_at = now and each given field; answers whether a row changed.
DbResult<bool> update_bootstrap_node_row(Database& db, std::int64_t id, const std::optional<std::string>& name,
                                         std::optional<bool> is_enabled, std::optional<std::int32_t> priority);

}  // namespace ostrel::db

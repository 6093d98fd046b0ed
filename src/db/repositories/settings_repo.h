// The program's own settings of the running account (table settings): one
// text value per key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/db/connection.h"

namespace ostrel::db {

// Whether the network looks for and announces itself to peers on the local
// network (mDNS).
inline constexpr std::string_view kLocalDiscoveryKey = "local_discovery";

DbResult<std::optional<std::string>> get_setting(Database& db, std::string_view key);
// Inserts or replaces the value, stamped now.
DbResult<void> set_setting(Database& db, std::string_view key, std::string_view value);

// The local discovery setting: on unless "false" is stored.
DbResult<bool> local_discovery_enabled(Database& db);
DbResult<void> set_local_discovery(Database& db, bool enabled);

}  // namespace ostrel::db

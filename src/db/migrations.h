// The numbered schema migrations of the profile database. Each migration runs
// in one transaction together with the update of schema_version, so a failure
// leaves the database at the previous version with nothing of the failed
// migration applied.
#pragma once

#include <string_view>

#include "src/db/sqlite.h"

namespace ostrel::db {

// Number of the last migration; schema_version holds it once all have run.
inline constexpr int kSchemaVersion = 19;

// The batch text of migration n (1..kSchemaVersion).
std::string_view migration_sql(int n);

// The stored version; 0 when it cannot be read (no table, no row, not an integer).
int read_schema_version(Connection& conn);

// Runs migration n in its own transaction (migration 10 does its column test
// first, inside the same transaction). On failure nothing of it remains.
DbResult<void> apply_migration(Connection& conn, int n);

}  // namespace ostrel::db

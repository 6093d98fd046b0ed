// Media whose fetch from a peer failed for good (table media_fetch_failures):
// one row per hash, the last failure's text, at most kMaxMediaFetchFailures
// rows (the oldest failures go first). A stored file's row is dropped.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "src/db/connection.h"

namespace ostrel::db {

inline constexpr std::size_t kMaxMediaFetchFailures = 2000;

// Keeps `error` as the failure of `media_hash`, newest of all, dropping the
// oldest rows past the bound.
DbResult<void> remember_media_fetch_failure(Database& db, std::string_view media_hash, std::string_view error);
// The remembered failure text of `media_hash`, if any.
DbResult<std::optional<std::string>> media_fetch_failure(Database& db, std::string_view media_hash);
// Drops the failure of `media_hash` (none: nothing changes).
DbResult<void> forget_media_fetch_failure(Database& db, std::string_view media_hash);

}  // namespace ostrel::db

// Deletions kept beyond the posts they name (tables remembered_deletions and
// relay_deletions_pending).
//
// A remembered deletion is another author's verified deletion of a post this
// installation did not hold: a copy of that post with a clock not above the
// deletion's is refused when it arrives later. A pending relay deletion is a
// deletion of a local post that no relay has answered yet; it is written with
// the deletion and removed once a relay answers its request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/db/connection.h"

namespace ostrel::db {

// Most remembered deletions kept per author; the lowest clocks go first.
inline constexpr std::int64_t kMaxRememberedDeletionsPerAuthor = 10000;

// Remembers the author's deletion of a post at `lamport_clock`, keeping the
// higher clock of two. For a caller holding the lock.
DbResult<void> remember_deletion_on(Connection& conn, std::string_view post_id, std::string_view author_peer_id,
                                    std::int64_t lamport_clock);
// Whether the author deleted the post at `lamport_clock` or later. For a caller holding the lock.
DbResult<bool> is_remembered_deletion_on(Connection& conn, std::string_view post_id, std::string_view author_peer_id,
                                         std::int64_t lamport_clock);
DbResult<bool> is_remembered_deletion(Database& db, std::string_view post_id, std::string_view author_peer_id,
                                      std::int64_t lamport_clock);
// Keeps the author's `keep` remembered deletions of the highest clocks; answers how many went.
DbResult<std::int64_t> prune_remembered_deletions(Database& db, std::string_view author_peer_id, std::int64_t keep);

// Queues the relay deletion of a local post (once). For a caller holding the lock.
DbResult<void> queue_relay_deletion_on(Connection& conn, std::string_view post_id, std::int64_t queued_at);
// The id of the newest pending relay deletion; 0 when none is pending.
DbResult<std::int64_t> last_pending_relay_deletion(Database& db);
// The pending relay deletions with an id up to `up_to`, oldest first (a
// negative bound: all of them).
DbResult<std::vector<std::string>> list_pending_relay_deletions(Database& db, std::int64_t up_to);
// Removes a pending relay deletion; whether there was one.
DbResult<bool> settle_relay_deletion(Database& db, std::string_view post_id);

}  // namespace ostrel::db

// Deletions kept beyond the posts they name (tables remembered_deletions and
// relay_deletions_pending, relay_sent_posts).
//
// A remembered deletion is another author's verified deletion of a post this
// installation did not hold: a copy of that post with a clock not above the
// deletion's is refused when it arrives later. A pending relay deletion is a
// deletion of a local post that went to a relay and that no relay has settled
// yet; it is written with the deletion and removed once a relay confirms it or
// holds no such post (relay_sent_posts names the posts that went).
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

// Most pending relay deletions kept; past it the oldest go.
inline constexpr std::int64_t kMaxPendingRelayDeletions = 10000;

// Records that an own post is handed to a relay; false, and nothing kept, when
// it may not go (deleted, not public, not own).
DbResult<bool> mark_relay_sent(Database& db, std::string_view post_id);
// Queues the relay deletion of a local post that went to a relay (once); a
// post that never went queues nothing. For a caller holding the lock.
DbResult<void> queue_relay_deletion_on(Connection& conn, std::string_view post_id, std::int64_t queued_at);
// The id of the newest pending relay deletion; 0 when none is pending.
DbResult<std::int64_t> last_pending_relay_deletion(Database& db);

struct PendingRelayDeletion {
  std::int64_t id = 0;
  std::string post_id;

  friend bool operator==(const PendingRelayDeletion&, const PendingRelayDeletion&) = default;
};
// Which pending relay deletions one page reads: ids above `after` and up to
// `up_to` (negative: no bound), not handed to the network after `sent_before`.
struct RelayDeletionPage {
  std::int64_t after = 0;
  std::int64_t up_to = -1;
  std::int64_t sent_before = 0;
  std::int64_t limit = 100;
};
// The due pending relay deletions of a page, oldest first.
DbResult<std::vector<PendingRelayDeletion>> list_due_relay_deletions(Database& db, const RelayDeletionPage& page);
// Notes that a pending relay deletion was handed to the network at `sent_at`.
DbResult<void> mark_relay_deletion_sent(Database& db, std::string_view post_id, std::int64_t sent_at);
// Makes a pending relay deletion due again (`post_id`), or all of them.
DbResult<void> release_relay_deletion(Database& db, std::string_view post_id);
DbResult<void> release_relay_deletions(Database& db);
// Removes a pending relay deletion; whether there was one.
DbResult<bool> settle_relay_deletion(Database& db, std::string_view post_id);

}  // namespace ostrel::db

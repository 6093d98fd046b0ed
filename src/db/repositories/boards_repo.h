// The local cache of communities on relays: communities (relay_communities),
// their boards (boards), board posts (board_posts) and per-board cursors
// (board_sync_cursors). Boards go with their community; posts and cursors
// outlive it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/db/connection.h"

namespace ostrel::db {

struct RelayCommunityRecord {
  std::string relay_peer_id;
  std::string relay_address;
  std::optional<std::string> community_name;
  std::int64_t joined_at = 0;
  std::optional<std::int64_t> last_sync_at;

  friend bool operator==(const RelayCommunityRecord&, const RelayCommunityRecord&) = default;
};

struct BoardRecord {
  std::string board_id;
  std::string relay_peer_id;
  std::string name;
  std::optional<std::string> description;
  bool is_default = false;
  std::int64_t cached_at = 0;

  friend bool operator==(const BoardRecord&, const BoardRecord&) = default;
};

struct BoardPostRecord {
  std::string post_id;
  std::string board_id;
  std::string relay_peer_id;
  std::string author_peer_id;
  std::optional<std::string> author_display_name;
  std::string content_type;
  std::optional<std::string> content_text;
  std::int64_t lamport_clock = 0;  // the wire's unsigned value, bit for bit
  std::int64_t created_at = 0;
  std::optional<std::int64_t> deleted_at;
  Bytes signature;
  std::int64_t cached_at = 0;

  friend bool operator==(const BoardPostRecord&, const BoardPostRecord&) = default;
};

// A board as a relay lists it (the fields of its board list entry).
struct BoardInput {
  std::string board_id;
  std::string name;
  std::optional<std::string> description;
  bool is_default = false;
};

// A board post as a relay sends it (the fields of its post entry).
struct BoardPostInput {
  std::string post_id;
  std::string board_id;
  std::string author_peer_id;
  std::optional<std::string> author_display_name;
  std::string content_type;
  std::optional<std::string> content_text;
  std::int64_t lamport_clock = 0;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> deleted_at;
  Bytes signature;
};

// ---- Repository operations ----

// Newest join first.
DbResult<std::vector<RelayCommunityRecord>> list_relay_communities(Database& db);
// Inserts, or replaces the address (and the name when one is given) keeping joined_at.
DbResult<void> upsert_relay_community(Database& db, std::string_view relay_peer_id, std::string_view relay_address,
                                      const std::optional<std::string>& community_name, std::int64_t joined_at);
// Also removes the relay's boards; its posts and cursors stay.
DbResult<bool> delete_relay_community(Database& db, std::string_view relay_peer_id);
// Leaving a community, remembered so that no automatic join brings it back:
// the community (and its boards) removed and the leaving recorded, in one
// transaction. The record is a row of sync_cursors (sync type
// "community_left", source and author the relay, the time as its value).
DbResult<void> leave_relay_community(Database& db, std::string_view relay_peer_id, std::int64_t left_at);
// Whether the user left the relay's community and has not joined it again.
DbResult<bool> is_relay_community_left(Database& db, std::string_view relay_peer_id);
// A join the user asks for: the community recorded and any leaving forgotten.
DbResult<void> rejoin_relay_community(Database& db, std::string_view relay_peer_id, std::string_view relay_address);
DbResult<void> set_community_synced_at(Database& db, std::string_view relay_peer_id, std::int64_t time);
// Default boards first, then by name in byte order.
DbResult<std::vector<BoardRecord>> list_boards_for_relay(Database& db, std::string_view relay_peer_id);
// Inserts or overwrites a board stamped now; fails with the foreign-key error
// when the relay has no community row.
DbResult<void> upsert_board(Database& db, std::string_view board_id, std::string_view relay_peer_id,
                            std::string_view name, const std::optional<std::string>& description, bool is_default);
// The board's posts not marked deleted, newest first, ordered by (created_at,
// post_id). With `before` only posts created before it; with `before_id` too,
// also posts of that very second whose post id sorts below it. A negative
// limit means no limit.
DbResult<std::vector<BoardPostRecord>> list_board_posts(Database& db, std::string_view board_id,
                                                        std::string_view relay_peer_id, std::int64_t limit,
                                                        std::optional<std::int64_t> before,
                                                        std::optional<std::string> before_id = std::nullopt);
// The (created_at, post_id) of the board's oldest cached post, deleted ones included.
DbResult<std::optional<std::pair<std::int64_t, std::string>>> oldest_board_post(Database& db,
                                                                                std::string_view board_id,
                                                                                std::string_view relay_peer_id);
// Inserts a post stamped now; a post seen again takes only the new deleted_at and cached_at.
DbResult<void> upsert_board_post(Database& db, std::string_view relay_peer_id, const BoardPostInput& post);
// The cursor, or nothing when absent or unreadable; never fails.
std::optional<std::int64_t> get_board_sync_cursor(Database& db, std::string_view relay_peer_id,
                                                  std::string_view board_id);
// Marks the cached post of that relay deleted at `time` when `author_peer_id`
// wrote it; false when no such row was there.
DbResult<bool> mark_board_post_deleted(Database& db, std::string_view relay_peer_id, std::string_view post_id,
                                       std::string_view author_peer_id, std::int64_t time);
// Raises the cursor; it never moves back.
DbResult<void> upsert_board_sync_cursor(Database& db, std::string_view relay_peer_id, std::string_view board_id,
                                        std::int64_t post_time);

// ---- Store operations of the board service ----
// Each statement takes the lock on its own; what was written before a failure stays.

// upsert_board for each board in order; stops at the first failure.
Result<void> store_relay_boards(Database& db, std::string_view relay_peer_id, std::span<const BoardInput> boards);
// upsert_relay_community with joined_at = now.
Result<void> record_relay_community(Database& db, std::string_view relay_peer_id, std::string_view relay_address,
                                    const std::optional<std::string>& community_name);
Result<std::optional<std::int64_t>> load_board_sync_cursor(Database& db, std::string_view relay_peer_id,
                                                           std::string_view board_id);
// For each post: upsert it, then raise its board's cursor to its created_at;
// finally stamp the community's last_sync_at (also for an empty list).
Result<void> store_board_posts(Database& db, std::string_view relay_peer_id, std::span<const BoardPostInput> posts);

}  // namespace ostrel::db

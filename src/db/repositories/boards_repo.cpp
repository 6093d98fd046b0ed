/*
 * Stores relay communities, their boards, cached board posts and sync positions in the profile
 * database. The functions that touch the database take the connection guard, bind values to one of
 * the SQL constants, and turn rows into records through the *_from_row helpers, whose column
 * numbers must match the SELECT lists. Leaving, rejoining and storing a page of posts change
 * several tables and so use a transaction. A left community is remembered as a row in
 * sync_cursors, separate from the community row itself.
 */
#include "src/db/repositories/boards_repo.h"

namespace ostrel::db {
namespace {

// Shared by the three listings so that their columns keep the order board_post_from_row reads. The
// text ends inside the WHERE clause, so what follows must start with AND or ORDER BY.
#define OSTREL_BOARD_POST_COLUMNS                                                                        \
  "SELECT post_id, board_id, relay_peer_id, author_peer_id, author_display_name, content_type, "       \
  "content_text, lamport_clock, created_at, deleted_at, signature, cached_at FROM board_posts "        \
  "WHERE board_id = ? AND relay_peer_id = ? AND deleted_at IS NULL"
// post_id breaks ties between posts of the same time, which gives a fixed order that paging can
// resume from. The limit is the last placeholder, so it is bound last.
#define OSTREL_NEWEST " ORDER BY created_at DESC, post_id DESC LIMIT ?"

constexpr std::string_view kListCommunities =
    "SELECT relay_peer_id, relay_address, community_name, joined_at, last_sync_at FROM relay_communities "
    "ORDER BY joined_at DESC";
// For a known relay only the address and name can change; joined_at and last_sync_at keep their
// stored values. COALESCE keeps a known name when none is given: stored "Garden" with a null
// argument stays "Garden".
constexpr std::string_view kUpsertCommunity =
    "INSERT INTO relay_communities (relay_peer_id, relay_address, community_name, joined_at) VALUES (?, ?, ?, ?) "
    "ON CONFLICT(relay_peer_id) DO UPDATE SET relay_address = excluded.relay_address, "
    "community_name = COALESCE(excluded.community_name, relay_communities.community_name)";
// The foreign key in boards removes the relay's boards too, when enforcement is on. Cached posts
// and board cursors have no such key and stay.
constexpr std::string_view kDeleteCommunity = "DELETE FROM relay_communities WHERE relay_peer_id = ?";
// Deleted posts count here, unlike in the listings, so marking the oldest post deleted does not
// move the answer to a newer one.
constexpr std::string_view kOldestPost =
    "SELECT created_at, post_id FROM board_posts WHERE board_id = ? AND relay_peer_id = ? "
    "ORDER BY created_at ASC, post_id ASC LIMIT 1";
// The relay fills both peer columns, because the unique key needs an author and there is none.
// Numbered placeholders let two bound values fill four columns: leaving P at 1000 stores P, P,
// 1000, 1000. Leaving again at 2000 overwrites the same row.
constexpr std::string_view kRecordLeft =
    "INSERT INTO sync_cursors (source_peer_id, sync_type, author_peer_id, highest_lamport_clock, last_sync_at) "
    "VALUES (?1, 'community_left', ?1, ?2, ?2) ON CONFLICT(source_peer_id, sync_type, author_peer_id) DO UPDATE SET "
    "highest_lamport_clock = excluded.highest_lamport_clock, last_sync_at = excluded.last_sync_at";
constexpr std::string_view kIsLeft =
    "SELECT COUNT(*) FROM sync_cursors WHERE source_peer_id = ?1 AND sync_type = 'community_left' AND author_peer_id = ?1";
// All three key parts are named, so the peer's cursors of other sync types survive.
constexpr std::string_view kForgetLeft =
    "DELETE FROM sync_cursors WHERE source_peer_id = ?1 AND sync_type = 'community_left' AND author_peer_id = ?1";
constexpr std::string_view kSetSyncedAt = "UPDATE relay_communities SET last_sync_at = ? WHERE relay_peer_id = ?";
// Default boards come first, since 1 sorts before 0 in descending order. Names then compare by
// byte, so "Zoo" precedes "art".
constexpr std::string_view kListBoards =
    "SELECT board_id, relay_peer_id, name, description, is_default, cached_at FROM boards "
    "WHERE relay_peer_id = ? ORDER BY is_default DESC, name ASC";
// A null description clears the stored one, unlike the name of a community.
constexpr std::string_view kUpsertBoard =
    "INSERT INTO boards (board_id, relay_peer_id, name, description, is_default, cached_at) "
    "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(board_id, relay_peer_id) DO UPDATE SET name = excluded.name, "
    "description = excluded.description, is_default = excluded.is_default, cached_at = excluded.cached_at";
constexpr std::string_view kListPosts = OSTREL_BOARD_POST_COLUMNS OSTREL_NEWEST;
// The strict comparison leaves out every post made exactly at the given time.
constexpr std::string_view kListPostsBefore = OSTREL_BOARD_POST_COLUMNS " AND created_at < ?" OSTREL_NEWEST;
// Comparing the pair resumes inside a shared second: after (100, "b") comes (100, "a"), then posts
// at 99.
constexpr std::string_view kListPostsBeforeId =
    OSTREL_BOARD_POST_COLUMNS " AND (created_at, post_id) < (?, ?)" OSTREL_NEWEST;
// The author is part of the condition, so a deletion naming someone other than the stored author
// changes no row.
constexpr std::string_view kMarkPostDeleted =
    "UPDATE board_posts SET deleted_at = ? WHERE post_id = ? AND relay_peer_id = ? AND author_peer_id = ?";
// A post already held keeps its first text, author, board and signature; only the deletion and
// cache times follow the new copy.
constexpr std::string_view kUpsertPost =
    "INSERT INTO board_posts (post_id, board_id, relay_peer_id, author_peer_id, author_display_name, content_type, "
    "content_text, lamport_clock, created_at, deleted_at, signature, cached_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(post_id, relay_peer_id) DO UPDATE SET "
    "deleted_at = excluded.deleted_at, cached_at = excluded.cached_at";
constexpr std::string_view kGetCursor =
    "SELECT last_post_timestamp FROM board_sync_cursors WHERE relay_peer_id = ? AND board_id = ?";
// MAX keeps a cursor from moving back: stored 500 with incoming 300 stays 500. Posts may therefore
// arrive in any order.
constexpr std::string_view kUpsertCursor =
    "INSERT INTO board_sync_cursors (relay_peer_id, board_id, last_post_timestamp) VALUES (?, ?, ?) "
    "ON CONFLICT(relay_peer_id, board_id) DO UPDATE SET "
    "last_post_timestamp = MAX(board_sync_cursors.last_post_timestamp, excluded.last_post_timestamp)";

#undef OSTREL_BOARD_POST_COLUMNS
#undef OSTREL_NEWEST

// Works on a connection the caller already holds, so it can run alone or inside the transaction of
// store_board_posts. The time is passed in so that a whole page shares one cached_at.
DbResult<void> write_board_post(Connection& conn, std::string_view relay_peer_id, const BoardPostInput& p,
                                std::int64_t now) {
  // The arguments follow the twelve placeholders of kUpsertPost in order. The relay comes from the
  // caller and not from the post.
  auto r = execute(conn, kUpsertPost, p.post_id, p.board_id, relay_peer_id, p.author_peer_id, p.author_display_name,
                   p.content_type, p.content_text, p.lamport_clock, p.created_at, p.deleted_at, p.signature, now);
  if (!r) return r.error();
  return {};
}

DbResult<RelayCommunityRecord> community_from_row(Row& r) {
  RelayCommunityRecord c{
      .relay_peer_id = r.get<std::string>(0),
      .relay_address = r.get<std::string>(1),
      .community_name = r.get<std::optional<std::string>>(2),
      .joined_at = r.get<std::int64_t>(3),
      .last_sync_at = r.get<std::optional<std::int64_t>>(4),
  };
  return r.finish(std::move(c));
}

DbResult<BoardRecord> board_from_row(Row& r) {
  BoardRecord b{
      .board_id = r.get<std::string>(0),
      .relay_peer_id = r.get<std::string>(1),
      .name = r.get<std::string>(2),
      .description = r.get<std::optional<std::string>>(3),
      .is_default = r.get<bool>(4),
      .cached_at = r.get<std::int64_t>(5),
  };
  return r.finish(std::move(b));
}

// Columns are read by position, so a column added to the shared SELECT needs the matching change
// here. The optional fields are those the table allows to be NULL.
DbResult<BoardPostRecord> board_post_from_row(Row& r) {
  BoardPostRecord p{
      .post_id = r.get<std::string>(0),
      .board_id = r.get<std::string>(1),
      .relay_peer_id = r.get<std::string>(2),
      .author_peer_id = r.get<std::string>(3),
      .author_display_name = r.get<std::optional<std::string>>(4),
      .content_type = r.get<std::string>(5),
      .content_text = r.get<std::optional<std::string>>(6),
      .lamport_clock = r.get<std::int64_t>(7),
      .created_at = r.get<std::int64_t>(8),
      .deleted_at = r.get<std::optional<std::int64_t>>(9),
      .signature = r.get<Bytes>(10),
      .cached_at = r.get<std::int64_t>(11),
  };
  return r.finish(std::move(p));
}

}  // namespace

DbResult<std::vector<RelayCommunityRecord>> list_relay_communities(Database& db) {
  // Declared before the statement, so it is destroyed after it: the connection stays held while
  // rows are read.
  auto guard = db.conn();
  auto st = guard->prepare(kListCommunities);
  if (!st) return st.error();
  return query_list(*st, community_from_row);
}

DbResult<void> upsert_relay_community(Database& db, std::string_view relay_peer_id, std::string_view relay_address,
                                      const std::optional<std::string>& community_name, std::int64_t joined_at) {
  auto guard = db.conn();
  if (auto r = execute(*guard, kUpsertCommunity, relay_peer_id, relay_address, community_name, joined_at); !r) {
    return r.error();
  }
  return {};
}

DbResult<bool> delete_relay_community(Database& db, std::string_view relay_peer_id) {
  auto guard = db.conn();
  auto n = execute(*guard, kDeleteCommunity, relay_peer_id);
  if (!n) return n.error();
  // False means there was no such community, which is not an error.
  return *n > 0;
}

// The delete and the mark commit together, so a community cannot vanish without being recorded as
// left. The delete count is ignored: leaving an unknown relay still records the mark.
DbResult<void> leave_relay_community(Database& db, std::string_view relay_peer_id, std::int64_t left_at) {
  auto guard = db.conn();
  auto tx = Transaction::begin(*guard);
  if (!tx) return tx.error();
  if (auto r = execute(*guard, kDeleteCommunity, relay_peer_id); !r) return r.error();
  if (auto r = execute(*guard, kRecordLeft, relay_peer_id, left_at); !r) return r.error();
  return tx->commit();
}

DbResult<bool> is_relay_community_left(Database& db, std::string_view relay_peer_id) {
  auto guard = db.conn();
  auto st = prepare_bound(*guard, kIsLeft, relay_peer_id);
  if (!st) return st.error();
  auto n = query_scalar<std::int64_t>(*st);
  if (!n) return n.error();
  return *n > 0;
}

// Restores the community and drops the mark in one step. No name is passed, so a row removed by
// leaving comes back without one until a later upsert supplies it. Without a mark to remove, the
// call still succeeds.
DbResult<void> rejoin_relay_community(Database& db, std::string_view relay_peer_id, std::string_view relay_address) {
  auto guard = db.conn();
  auto tx = Transaction::begin(*guard);
  if (!tx) return tx.error();
  if (auto r = execute(*guard, kUpsertCommunity, relay_peer_id, relay_address, std::optional<std::string>{},
                       unix_now());
      !r) {
    return r.error();
  }
  if (auto r = execute(*guard, kForgetLeft, relay_peer_id); !r) return r.error();
  return tx->commit();
}

DbResult<bool> mark_board_post_deleted(Database& db, std::string_view relay_peer_id, std::string_view post_id,
                                       std::string_view author_peer_id, std::int64_t time) {
  auto guard = db.conn();
  auto n = execute(*guard, kMarkPostDeleted, time, post_id, relay_peer_id, author_peer_id);
  if (!n) return n.error();
  return *n > 0;
}

// An unknown relay matches no row, and the call still succeeds.
DbResult<void> set_community_synced_at(Database& db, std::string_view relay_peer_id, std::int64_t time) {
  auto guard = db.conn();
  if (auto r = execute(*guard, kSetSyncedAt, time, relay_peer_id); !r) return r.error();
  return {};
}

DbResult<std::vector<BoardRecord>> list_boards_for_relay(Database& db, std::string_view relay_peer_id) {
  auto guard = db.conn();
  auto st = prepare_bound(*guard, kListBoards, relay_peer_id);
  if (!st) return st.error();
  return query_list(*st, board_from_row);
}

DbResult<void> upsert_board(Database& db, std::string_view board_id, std::string_view relay_peer_id,
                            std::string_view name, const std::optional<std::string>& description, bool is_default) {
  const std::int64_t now = unix_now();
  auto guard = db.conn();
  if (auto r = execute(*guard, kUpsertBoard, board_id, relay_peer_id, name, description, is_default, now); !r) {
    return r.error();
  }
  return {};
}

DbResult<std::vector<BoardPostRecord>> list_board_posts(Database& db, std::string_view board_id,
                                                        std::string_view relay_peer_id, std::int64_t limit,
                                                        std::optional<std::int64_t> before,
                                                        std::optional<std::string> before_id) {
  auto guard = db.conn();
  // Without a time the newest page is read, and before_id is then ignored. A time alone gives
  // strictly older posts; time and id together continue right after that post. Each branch binds
  // in the order of its own placeholders.
  auto st = !before      ? prepare_bound(*guard, kListPosts, board_id, relay_peer_id, limit)
            : !before_id ? prepare_bound(*guard, kListPostsBefore, board_id, relay_peer_id, *before, limit)
                         : prepare_bound(*guard, kListPostsBeforeId, board_id, relay_peer_id, *before, *before_id,
                                         limit);
  if (!st) return st.error();
  return query_list(*st, board_post_from_row);
}

DbResult<void> upsert_board_post(Database& db, std::string_view relay_peer_id, const BoardPostInput& p) {
  auto guard = db.conn();
  return write_board_post(*guard, relay_peer_id, p, unix_now());
}

DbResult<std::optional<std::pair<std::int64_t, std::string>>> oldest_board_post(Database& db,
                                                                                std::string_view board_id,
                                                                                std::string_view relay_peer_id) {
  auto guard = db.conn();
  auto st = prepare_bound(*guard, kOldestPost, board_id, relay_peer_id);
  if (!st) return st.error();
  return query_optional(*st, [](Row& r) {
    auto created_at = r.get<std::int64_t>(0);
    auto post_id = r.get<std::string>(1);
    return r.finish(std::pair(created_at, std::move(post_id)));
  });
}

// No row, a stored NULL and a failed read all come back empty, so a caller cannot tell a new board
// from an error.
std::optional<std::int64_t> get_board_sync_cursor(Database& db, std::string_view relay_peer_id,
                                                  std::string_view board_id) {
  auto guard = db.conn();
  auto st = prepare_bound(*guard, kGetCursor, relay_peer_id, board_id);
  if (!st) return std::nullopt;
  auto v = query_optional(*st, [](Row& r) { return r.finish(r.get<std::optional<std::int64_t>>(0)); });
  if (!v || !*v) return std::nullopt;
  // The first star opens the result and the second the row; what remains is the column's own
  // optional, so a NULL passes through as empty.
  return **v;
}

DbResult<void> upsert_board_sync_cursor(Database& db, std::string_view relay_peer_id, std::string_view board_id,
                                        std::int64_t post_time) {
  auto guard = db.conn();
  if (auto r = execute(*guard, kUpsertCursor, relay_peer_id, board_id, post_time); !r) return r.error();
  return {};
}

// Each board is written on its own, so after a failure the earlier ones stay stored. Boards not in
// the list are left as they were.
Result<void> store_relay_boards(Database& db, std::string_view relay_peer_id, std::span<const BoardInput> boards) {
  for (const auto& b : boards) {
    if (auto r = upsert_board(db, b.board_id, relay_peer_id, b.name, b.description, b.is_default); !r) {
      return r.error();
    }
  }
  return {};
}

Result<void> record_relay_community(Database& db, std::string_view relay_peer_id, std::string_view relay_address,
                                    const std::optional<std::string>& community_name) {
  return upsert_relay_community(db, relay_peer_id, relay_address, community_name, unix_now());
}

// Fits the cursor read into a Result but never reports an error, since a failed read arrives as
// empty.
Result<std::optional<std::int64_t>> load_board_sync_cursor(Database& db, std::string_view relay_peer_id,
                                                           std::string_view board_id) {
  return get_board_sync_cursor(db, relay_peer_id, board_id);
}

Result<void> store_board_posts(Database& db, std::string_view relay_peer_id, std::span<const BoardPostInput> posts) {
  // One transaction for the page: one commit instead of two per post, and a
  // failure leaves neither posts nor cursors of it behind.
  const std::int64_t now = unix_now();
  auto guard = db.conn();
  auto tx = Transaction::begin(*guard);
  if (!tx) return tx.error();
  for (const auto& p : posts) {
    if (auto r = write_board_post(*guard, relay_peer_id, p, now); !r) return r.error();
    // Each post moves the cursor of its own board, so a page may mix boards.
    if (auto r = execute(*guard, kUpsertCursor, relay_peer_id, p.board_id, p.created_at); !r) return r.error();
  }
  // Runs for an empty page as well, so a sync that found nothing new still updates the time.
  if (auto r = execute(*guard, kSetSyncedAt, now, relay_peer_id); !r) return r.error();
  if (auto r = tx->commit(); !r) return r.error();
  return {};
}

}  // namespace ostrel::db

/*
 * Stores posts with their signed events and media rows, and reads them back in pages. The SQL is
 * joined at compile time from shared fragments, so the variants of a listing (no cursor, time,
 * time and id) agree in columns and order. Changes that span tables run under one connection lock
 * and one transaction, and returning before the commit leaves nothing written. Remote posts and
 * remote deletions may arrive in either order: a deletion of a post not held is remembered, and a
 * later copy is checked against it before it is inserted.
 */
#include "src/db/repositories/posts_repo.h"

#include "src/db/repositories/post_deletions_repo.h"

#include <algorithm>
#include <queue>
#include <tuple>

namespace ostrel::db {
namespace {

// map_post_row reads these columns by position, so a column added, removed or moved here needs the
// same change there.
#define OSTREL_POST_COLUMNS                                                                     \
  "SELECT id, post_id, author_peer_id, content_type, content_text, visibility, lamport_clock, " \
  "created_at, updated_at, deleted_at, is_local, signature FROM posts "
// The page indexes cover only standing rows, so every page statement that
// names one carries the index's own condition.
#define OSTREL_BY_AUTHOR "INDEXED BY idx_posts_author_created WHERE author_peer_id = ? AND deleted_at IS NULL"
// Has no placeholder, unlike the author fragment, which is why list_local_posts passes no head
// values to list_paged.
#define OSTREL_LOCAL "INDEXED BY idx_posts_local_created WHERE is_local = 1 AND deleted_at IS NULL"
// Skips the rest of the cursor's second. With posts (100, 7), (100, 5), (99, 9) and a page ending
// at the first, before = 100 goes on at (99, 9), while the form below with id 7 goes on at (100,
// 5).
#define OSTREL_BEFORE " AND created_at < ?"
// (created_at, id) below (?, ?), written so that created_at bounds the index range.
#define OSTREL_BEFORE_ID " AND created_at <= ? AND (created_at < ? OR id < ?)"
// The id breaks ties between posts of the same second; without it the order within a second would
// be open and an id cursor could repeat or miss posts. SQLite takes a negative limit as no limit.
#define OSTREL_NEWEST " ORDER BY created_at DESC, id DESC LIMIT ?"

constexpr std::string_view kInsertPost =
    "INSERT INTO posts (post_id, author_peer_id, content_type, content_text, visibility, lamport_clock, "
    "created_at, updated_at, is_local, signature) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kInsertEvent =
    "INSERT INTO post_events (event_id, event_type, post_id, author_peer_id, lamport_clock, timestamp, "
    "payload_cbor, signature, received_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
// The IS NULL condition keeps the first deletion time and makes a second deletion change 0 rows,
// which the callers read as "nothing deleted".
constexpr std::string_view kSoftDelete = "UPDATE posts SET deleted_at = ? WHERE post_id = ? AND deleted_at IS NULL";
constexpr std::string_view kUpdateContent =
    "UPDATE posts SET content_text = ?, updated_at = ?, lamport_clock = ? WHERE post_id = ?";
constexpr std::string_view kUpdateSigned =
    "UPDATE posts SET content_text = ?, updated_at = ?, lamport_clock = ?, signature = ? WHERE post_id = ?";
// created_at is left alone, so an edited post keeps its place in the pages. deleted_at is left
// alone too, so a newer version doesn't bring back a deleted post.
constexpr std::string_view kReplaceRemote =
    "UPDATE posts SET content_type = ?, content_text = ?, visibility = ?, lamport_clock = ?, updated_at = ?, "
    "signature = ? WHERE post_id = ?";
constexpr std::string_view kGetPost = OSTREL_POST_COLUMNS "WHERE post_id = ?";
constexpr std::string_view kGetPostByRowId = OSTREL_POST_COLUMNS "WHERE id = ?";

constexpr std::string_view kByAuthor = OSTREL_POST_COLUMNS OSTREL_BY_AUTHOR OSTREL_NEWEST;
constexpr std::string_view kByAuthorBefore = OSTREL_POST_COLUMNS OSTREL_BY_AUTHOR OSTREL_BEFORE OSTREL_NEWEST;
constexpr std::string_view kByAuthorBeforeId = OSTREL_POST_COLUMNS OSTREL_BY_AUTHOR OSTREL_BEFORE_ID OSTREL_NEWEST;

constexpr std::string_view kLocal = OSTREL_POST_COLUMNS OSTREL_LOCAL OSTREL_NEWEST;
constexpr std::string_view kLocalBefore = OSTREL_POST_COLUMNS OSTREL_LOCAL OSTREL_BEFORE OSTREL_NEWEST;
constexpr std::string_view kLocalBeforeId = OSTREL_POST_COLUMNS OSTREL_LOCAL OSTREL_BEFORE_ID OSTREL_NEWEST;

// Lowest clock first, so a limited page holds the entries directly above the given clock rather
// than the newest ones.
constexpr std::string_view kAfterClock =
    OSTREL_POST_COLUMNS "WHERE author_peer_id = ? AND deleted_at IS NULL AND lamport_clock > ? "
    "ORDER BY lamport_clock ASC LIMIT ?";
constexpr std::string_view kCountByVisibility =
    "SELECT visibility, COUNT(*) as cnt FROM posts WHERE author_peer_id = ? AND deleted_at IS NULL "
    "GROUP BY visibility";

// The wall preview: visibility (absent / present) x cursor (none / before / before and id).
constexpr std::string_view kWall = kByAuthor;
// Without a visibility filter the wall is the plain author listing, so these reuse its statements.
constexpr std::string_view kWallBefore = kByAuthorBefore;
constexpr std::string_view kWallBeforeId = kByAuthorBeforeId;
// The visibility placeholder stands between the author and the cursor in all three variants,
// matching the order in which list_paged binds head values and then cursor values.
constexpr std::string_view kWallVisibility =
    OSTREL_POST_COLUMNS OSTREL_BY_AUTHOR " AND visibility = ?" OSTREL_NEWEST;
constexpr std::string_view kWallVisibilityBefore =
    OSTREL_POST_COLUMNS OSTREL_BY_AUTHOR " AND visibility = ?" OSTREL_BEFORE OSTREL_NEWEST;
constexpr std::string_view kWallVisibilityBeforeId =
    OSTREL_POST_COLUMNS OSTREL_BY_AUTHOR " AND visibility = ?" OSTREL_BEFORE_ID OSTREL_NEWEST;

// The feed merges the authors' walls: one seek per author finds its newest
// entry below a cursor, read from the index alone.
#define OSTREL_FEED_SEEK "SELECT created_at, id FROM posts " OSTREL_BY_AUTHOR
constexpr std::string_view kFeedSeek = OSTREL_FEED_SEEK " ORDER BY created_at DESC, id DESC LIMIT 1";
constexpr std::string_view kFeedSeekBefore =
    OSTREL_FEED_SEEK OSTREL_BEFORE " ORDER BY created_at DESC, id DESC LIMIT 1";
constexpr std::string_view kFeedSeekBeforeId =
    OSTREL_FEED_SEEK OSTREL_BEFORE_ID " ORDER BY created_at DESC, id DESC LIMIT 1";
#undef OSTREL_FEED_SEEK

// Or it walks every standing post newest first and keeps the followed
// authors' ones; posts sharing a second are put in id order one second at a time.
#define OSTREL_FEED_WALK \
  "SELECT created_at, id, author_peer_id FROM posts INDEXED BY idx_posts_created WHERE deleted_at IS NULL"
#define OSTREL_FEED_ORDER " ORDER BY created_at DESC, id DESC"
// None of the walk statements has a LIMIT; list_feed_posts steps through them and stops on its own
// count.
constexpr std::string_view kFeedWalk = OSTREL_FEED_WALK OSTREL_FEED_ORDER;
constexpr std::string_view kFeedWalkBefore = OSTREL_FEED_WALK OSTREL_BEFORE OSTREL_FEED_ORDER;
constexpr std::string_view kFeedWalkBeforeId = OSTREL_FEED_WALK OSTREL_BEFORE_ID OSTREL_FEED_ORDER;
#undef OSTREL_FEED_WALK
#undef OSTREL_FEED_ORDER

constexpr std::string_view kListMedia =
    "SELECT id, post_id, media_hash, media_type, mime_type, file_name, file_size, width, height, "
    "duration_seconds, sort_order FROM post_media WHERE post_id = ? ORDER BY sort_order ASC";
constexpr std::string_view kInsertMedia =
    "INSERT INTO post_media (post_id, media_hash, media_type, mime_type, file_name, file_size, width, height, "
    "duration_seconds, sort_order) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kMediaHashes = "SELECT media_hash FROM post_media WHERE post_id = ? ORDER BY sort_order";
// The post ids arrive as one JSON array in a single parameter, so the statement text stays the
// same for any number of ids.
constexpr std::string_view kMediaHashesOfPosts =
    "SELECT post_id, media_hash FROM post_media WHERE post_id IN (SELECT value FROM json_each(?)) "
    "ORDER BY post_id, sort_order";
// A row listed by hash alone waits for its file to know its type.
#define OSTREL_TYPE_UNKNOWN "mime_type IN ('', 'image/*', 'video/*')"
// The fragment begins with a bare column name, so the "pm." before it qualifies that column; a
// fragment starting with anything else would break both uses here. The fourth column is the result
// of that test, 0 or 1.
constexpr std::string_view kFetchableMedia =
    "SELECT pm.media_hash, pm.media_type, p.author_peer_id, pm." OSTREL_TYPE_UNKNOWN " FROM post_media pm "
    "JOIN posts p ON pm.post_id = p.post_id "
    "WHERE pm.media_type IN ('image', 'video', 'audio') OR pm." OSTREL_TYPE_UNKNOWN;
// Only rows whose type is still open are changed, so a settled type is not overwritten. The hash
// may be listed by several posts, and each of their open rows is settled at once.
constexpr std::string_view kSettleMediaType =
    "UPDATE post_media SET media_type = ?2, mime_type = ?3 WHERE media_hash = ?1 AND " OSTREL_TYPE_UNKNOWN;
#undef OSTREL_TYPE_UNKNOWN

// Reads the event log rather than posts, because the deletion's own clock and signature are stored
// with the event.
constexpr std::string_view kDeletionsAfter =
    "SELECT post_id, lamport_clock, timestamp, signature FROM post_events "
    "WHERE author_peer_id = ? AND event_type = 'deleted' AND lamport_clock > ? ORDER BY lamport_clock ASC LIMIT ?";

constexpr std::string_view kHasMedia = "SELECT EXISTS (SELECT 1 FROM post_media WHERE post_id = ?)";

constexpr std::string_view kMediaOfStandingPost =
    "SELECT COUNT(*) FROM post_media pm JOIN posts p ON pm.post_id = p.post_id "
    "WHERE pm.media_hash = ?1 AND p.author_peer_id = ?2 AND p.deleted_at IS NULL";

#undef OSTREL_POST_COLUMNS
#undef OSTREL_BY_AUTHOR
#undef OSTREL_LOCAL
#undef OSTREL_BEFORE
#undef OSTREL_BEFORE_ID
#undef OSTREL_NEWEST

// Reads the visibility (column 5) first, then the other columns in order.
DbResult<PostRecord> map_post_row(Row& r) {
  // Any text other than "public" maps to Contacts, so an unexpected value is never read as public.
  const auto visibility = post_visibility_from_text(r.get<std::string>(5));
  PostRecord p{
      .id = r.get<std::int64_t>(0),
      .post_id = r.get<std::string>(1),
      .author_peer_id = r.get<std::string>(2),
      .content_type = r.get<std::string>(3),
      .content_text = r.get<std::optional<std::string>>(4),
      .visibility = visibility,
      .lamport_clock = r.get<std::int64_t>(6),
      .created_at = r.get<std::int64_t>(7),
      .updated_at = r.get<std::int64_t>(8),
      .deleted_at = r.get<std::optional<std::int64_t>>(9),
      .is_local = r.get<bool>(10),
      .signature = r.get<Bytes>(11),
  };
  // finish yields the record, or the error if one of the column reads above failed.
  return r.finish(std::move(p));
}

DbResult<PostMediaRecord> map_media_row(Row& r) {
  PostMediaRecord m{
      .id = r.get<std::int64_t>(0),
      .post_id = r.get<std::string>(1),
      .media_hash = r.get<std::string>(2),
      .media_type = r.get<std::string>(3),
      .mime_type = r.get<std::string>(4),
      .file_name = r.get<std::string>(5),
      .file_size = r.get<std::int64_t>(6),
      .width = r.get<std::optional<std::int32_t>>(7),
      .height = r.get<std::optional<std::int32_t>>(8),
      .duration_seconds = r.get<std::optional<std::int32_t>>(9),
      .sort_order = r.get<std::int32_t>(10),
  };
  return r.finish(std::move(m));
}

DbResult<std::int64_t> insert_post_on(Connection& conn, const NewPost& p, bool is_local) {
  // created_at is bound twice, so updated_at starts out equal to it.
  auto r = execute(conn, kInsertPost, p.post_id, p.author_peer_id, p.content_type, p.content_text,
                   post_visibility_text(p.visibility), p.lamport_clock, p.created_at, p.created_at, is_local,
                   p.signature);
  if (!r) return r.error();
  // Holds only until the next insert on this connection, so it has to be read before an event row
  // is written.
  return conn.last_insert_rowid();
}

DbResult<std::int64_t> insert_post_row(Database& db, const NewPost& p, bool is_local) {
  auto guard = db.conn();
  return insert_post_on(*guard, p, is_local);
}

DbResult<void> insert_event_on(Connection& conn, const NewPostEvent& e) {
  // received_at is this machine's clock at the time of writing; the event's own timestamp is
  // stored beside it unchanged.
  auto r = execute(conn, kInsertEvent, e.event_id, e.event_type, e.post_id, e.author_peer_id, e.lamport_clock,
                   e.timestamp, e.payload_cbor, e.signature, unix_now());
  if (!r) return r.error();
  return {};
}

// Runs `change` (answering the rows it changed) and, when it changed one, the
// event insert, in one transaction; nothing stays written otherwise.
template <class Change>
DbResult<bool> change_with_event(Database& db, const NewPostEvent& event, Change&& change) {
  auto guard = db.conn();
  auto tx = Transaction::begin(*guard);
  if (!tx) return tx.error();
  // The change gets the locked connection and must work through it, so that its writes belong to
  // the transaction opened above. Its count also decides whether the event is logged.
  auto changed = change(*guard);
  if (!changed) return changed.error();
  if (*changed == 0) return false;  // rolled back: nothing was written
  if (auto r = insert_event_on(*guard, event); !r) return r.error();
  if (auto r = tx->commit(); !r) return r.error();
  return true;
}

template <class... Args>
DbResult<std::vector<PostRecord>> list_posts(Database& db, std::string_view sql, const Args&... args) {
  auto guard = db.conn();
  auto st = prepare_bound(*guard, sql, args...);
  if (!st) return st.error();
  return query_list(*st, map_post_row);
}

// Picks the statement for an optional (before, before_id) cursor and binds
// `head` values, the cursor values, then the limit.
template <class... Head>
DbResult<std::vector<PostRecord>> list_paged(Database& db, std::string_view plain, std::string_view with_before,
                                             std::string_view with_before_id, std::int64_t limit,
                                             std::optional<std::int64_t> before, std::optional<std::int64_t> before_id,
                                             const Head&... head) {
  // A before_id without before is ignored, since an id bounds nothing without its second.
  if (!before) return list_posts(db, plain, head..., limit);
  if (!before_id) return list_posts(db, with_before, head..., *before, limit);
  // The id form has three cursor placeholders: before = 100 and before_id = 7 bind as 100, 100, 7.
  return list_posts(db, with_before_id, head..., *before, *before, *before_id, limit);
}

}  // namespace

std::string_view post_visibility_text(PostVisibility visibility) {
  return visibility == PostVisibility::Public ? "public" : "contacts";
}

PostVisibility post_visibility_from_text(std::string_view text) {
  return text == "public" ? PostVisibility::Public : PostVisibility::Contacts;
}

DbResult<std::int64_t> insert_post(Database& db, const NewPost& post) { return insert_post_row(db, post, true); }
// Differs from insert_post only in is_local, which keeps the copy out of list_local_posts and out
// of mark_relay_sent.
DbResult<std::int64_t> insert_post_copy(Database& db, const NewPost& post) { return insert_post_row(db, post, false); }

DbResult<std::int64_t> insert_post_event(Database& db, const NewPostEvent& e) {
  auto guard = db.conn();
  if (auto r = insert_event_on(*guard, e); !r) return r.error();
  return guard->last_insert_rowid();
}

DbResult<std::int64_t> insert_post_with_event(Database& db, const NewPost& post, const NewPostEvent& event) {
  auto guard = db.conn();
  auto tx = Transaction::begin(*guard);
  if (!tx) return tx.error();
  // The row id is taken here, before the event insert, because afterwards the connection would
  // report the event's row instead.
  auto id = insert_post_on(*guard, post, true);
  if (!id) return id.error();
  if (auto r = insert_event_on(*guard, event); !r) return r.error();
  if (auto r = tx->commit(); !r) return r.error();
  return *id;
}

// Answers false when no post has that id; the event is then not stored either, so the log holds no
// update without a post behind it.
DbResult<bool> apply_post_update_with_event(Database& db, const PostUpdate& u, const NewPostEvent& event) {
  return change_with_event(db, event, [&](Connection& conn) {
    return execute(conn, kUpdateSigned, u.content_text, u.updated_at, u.lamport_clock, u.signature, u.post_id);
  });
}

DbResult<bool> soft_delete_post_with_event(Database& db, std::int64_t deleted_at, std::string_view post_id,
                                           const NewPostEvent& event) {
  // A post that went to a relay is withdrawn there too, queued in the same
  // transaction, so the request outlives a stop before it is sent.
  return change_with_event(db, event, [&](Connection& conn) -> DbResult<std::int64_t> {
    auto n = execute(conn, kSoftDelete, deleted_at, post_id);
    // An already deleted or unknown post ends here, before a relay deletion is queued, and the 0
    // makes change_with_event roll back.
    if (!n || *n == 0) return n;
    if (auto r = queue_relay_deletion_on(conn, post_id, deleted_at); !r) return r.error();
    // Returns the posts changed, not the relay rows: a post that never went to a relay queues
    // nothing but its deletion still counts.
    return n;
  });
}

namespace {

// One remote post's write, inside the caller's transaction.
DbResult<RemotePostWrite> write_remote_post(ConnGuard& guard, const NewPost& p) {
  // The lookup doesn't filter on deleted_at, so a soft-deleted post counts as held and is compared
  // by clock instead of being inserted again.
  auto held = get_post_on_conn(guard, p.post_id);
  if (!held) return held.error();
  RemotePostWrite outcome = RemotePostWrite::Inserted;
  if (!*held) {
    // A remembered deletion at clock 6 refuses copies at clock 6 and below; a copy at 7 is newer
    // than the deletion and is inserted.
    auto deleted = is_remembered_deletion_on(*guard, p.post_id, p.author_peer_id, p.lamport_clock);
    if (!deleted) return deleted.error();
    if (*deleted) return RemotePostWrite::DeletedByAuthor;
    if (auto r = insert_post_on(*guard, p, false); !r) return r.error();
  } else if ((*held)->author_peer_id != p.author_peer_id) {
    // The post id stays with the author it was first stored under; a different author can't
    // replace the row, whatever the clock.
    return RemotePostWrite::OtherAuthor;
  } else if ((*held)->lamport_clock >= p.lamport_clock) {
    // An equal clock counts as the same version, so receiving a post again writes nothing. With 5
    // held, 5 or 4 is Unchanged and 6 replaces the row.
    return RemotePostWrite::Unchanged;
  } else {
    // The incoming created_at is bound to updated_at.
    auto r = execute(*guard, kReplaceRemote, p.content_type, p.content_text, post_visibility_text(p.visibility),
                     p.lamport_clock, p.created_at, p.signature, p.post_id);
    if (!r) return r.error();
    outcome = RemotePostWrite::Updated;
  }
  // Reached only after an insert or an update. The refusals above return earlier and leave the
  // author's observed clock as it was.
  if (auto r = observe_lamport_clock_on(*guard, p.author_peer_id, p.lamport_clock); !r) return r.error();
  return outcome;
}

}  // namespace

// A refusal such as OtherAuthor or Unchanged is an outcome, not an error: the transaction is still
// committed, with nothing written in it.
DbResult<RemotePostWrite> store_remote_post_version(Database& db, const NewPost& p) {
  auto guard = db.conn();
  auto tx = Transaction::begin(*guard);
  if (!tx) return tx.error();
  auto outcome = write_remote_post(guard, p);
  if (!outcome) return outcome.error();
  if (auto r = tx->commit(); !r) return r.error();
  return *outcome;
}

// Stores the batch in one transaction and answers one outcome per post, in input order. Later
// posts see the writes of earlier ones: the same new post at clocks 3 and 5 gives Inserted,
// Updated; at 5 and 3 it gives Inserted, Unchanged.
DbResult<std::vector<RemotePostWrite>> store_remote_post_versions(Database& db, std::span<const NewPost> posts) {
  std::vector<RemotePostWrite> outcomes;
  outcomes.reserve(posts.size());
  auto guard = db.conn();
  auto tx = Transaction::begin(*guard);
  if (!tx) return tx.error();
  for (const auto& p : posts) {
    auto outcome = write_remote_post(guard, p);
    // A database error drops the whole batch, including posts already written in this loop.
    if (!outcome) return outcome.error();
    outcomes.push_back(*outcome);
  }
  if (auto r = tx->commit(); !r) return r.error();
  return outcomes;
}

DbResult<std::vector<DeletionEventRecord>> list_deletion_events_after(Database& db, std::string_view author_peer_id,
                                                                      std::int64_t after_clock, std::int64_t limit) {
  auto guard = db.conn();
  auto st = prepare_bound(*guard, kDeletionsAfter, author_peer_id, after_clock, limit);
  if (!st) return st.error();
  return query_list(*st, [](Row& r) {
    DeletionEventRecord d{
        .post_id = r.get<std::string>(0),
        .lamport_clock = r.get<std::int64_t>(1),
        .deleted_at = r.get<std::int64_t>(2),
        .signature = r.get<Bytes>(3),
    };
    return r.finish(std::move(d));
  });
}

DbResult<RemoteDeletion> apply_remote_deletion(Database& db, std::int64_t deleted_at, const NewPostEvent& event) {
  auto guard = db.conn();
  auto tx = Transaction::begin(*guard);
  if (!tx) return tx.error();
  // Lookup and change share one transaction, so the checks below decide on the same state that is
  // then changed.
  auto held = get_post_on_conn(guard, event.post_id);
  if (!held) return held.error();
  if (!*held) {
    // Remembered, so that a copy arriving later is refused.
    if (auto r = remember_deletion_on(*guard, event.post_id, event.author_peer_id, event.lamport_clock); !r) {
      return r.error();
    }
    // This path writes only the remembered deletion: no event is logged and no clock is observed.
    if (auto r = tx->commit(); !r) return r.error();
    return RemoteDeletion::Remembered;
  }
  // A local post is answered like one of another author, so an event applied here can't delete
  // this installation's own posts.
  if ((*held)->author_peer_id != event.author_peer_id || (*held)->is_local) return RemoteDeletion::NotHeld;
  if ((*held)->deleted_at) return RemoteDeletion::AlreadyDeleted;
  // A deletion at the held version's clock still applies: with 6 held, 6 deletes and 5 is Stale.
  // The remembered check in write_remote_post draws the same line, so the result doesn't depend on
  // which arrives first.
  if ((*held)->lamport_clock > event.lamport_clock) return RemoteDeletion::Stale;
  if (auto r = execute(*guard, kSoftDelete, deleted_at, event.post_id); !r) return r.error();
  if (auto r = insert_event_on(*guard, event); !r) return r.error();
  if (auto r = observe_lamport_clock_on(*guard, event.author_peer_id, event.lamport_clock); !r) return r.error();
  if (auto r = tx->commit(); !r) return r.error();
  return RemoteDeletion::Deleted;
}

// Touches the post's row alone; the event and the relay withdrawal are written only by
// soft_delete_post_with_event.
DbResult<bool> soft_delete_post(Database& db, std::int64_t deleted_at, std::string_view post_id) {
  auto guard = db.conn();
  auto n = execute(*guard, kSoftDelete, deleted_at, post_id);
  if (!n) return n.error();
  return *n > 0;
}

DbResult<bool> apply_post_update(Database& db, std::string_view post_id, const std::optional<std::string>& content_text,
                                 std::int64_t updated_at, std::int64_t lamport_clock) {
  auto guard = db.conn();
  auto n = execute(*guard, kUpdateContent, content_text, updated_at, lamport_clock, post_id);
  if (!n) return n.error();
  return *n > 0;
}

DbResult<std::optional<PostRecord>> get_post(Database& db, std::string_view post_id) {
  auto guard = db.conn();
  return get_post_on_conn(guard, post_id);
}

// Works under a guard the caller already holds, so inside a transaction it sees that transaction's
// own writes. Deleted posts are returned too; a caller that wants only standing ones must test
// deleted_at.
DbResult<std::optional<PostRecord>> get_post_on_conn(ConnGuard& conn, std::string_view post_id) {
  auto st = prepare_bound(*conn, kGetPost, post_id);
  if (!st) return st.error();
  return query_optional(*st, map_post_row);
}

DbResult<std::vector<PostRecord>> list_posts_by_author(Database& db, std::string_view author_peer_id,
                                                       std::int64_t limit, std::optional<std::int64_t> before,
                                                       std::optional<std::int64_t> before_id) {
  return list_paged(db, kByAuthor, kByAuthorBefore, kByAuthorBeforeId, limit, before, before_id, author_peer_id);
}

DbResult<std::vector<PostRecord>> list_local_posts(Database& db, std::int64_t limit, std::optional<std::int64_t> before,
                                                   std::optional<std::int64_t> before_id) {
  return list_paged(db, kLocal, kLocalBefore, kLocalBeforeId, limit, before, before_id);
}

DbResult<std::vector<PostRecord>> list_posts_after_clock(Database& db, std::string_view author_peer_id,
                                                         std::int64_t after_clock, std::int64_t limit) {
  return list_posts(db, kAfterClock, author_peer_id, after_clock, limit);
}

DbResult<PostVisibilityCounts> count_posts_by_visibility(Database& db, std::string_view author_peer_id) {
  auto guard = db.conn();
  auto st = prepare_bound(*guard, kCountByVisibility, author_peer_id);
  if (!st) return st.error();
  PostVisibilityCounts counts;
  // GROUP BY gives no row for a visibility without posts, so that count keeps its initial value.
  for (;;) {
    auto more = st->step();
    if (!more) return more.error();
    if (!*more) break;
    Row row(*st);
    const auto visibility = row.get<std::string>(0);
    const auto count = row.get<std::int64_t>(1);
    if (!row.ok()) return row.finish(0).error();
    if (visibility == "contacts") counts.contacts = count;
    if (visibility == "public") counts.public_count = count;
  }
  // Sums the two known counts, so rows with any other visibility text are left out of the total.
  counts.total = counts.public_count + counts.contacts;
  return counts;
}

// Works in three stages: the walk collects row ids newest first, the merge goes on below it if the
// page isn't full, and the last loop loads the posts by id. Both collecting stages share the
// cursor and the id list, so the merge starts exactly where the walk stopped.
DbResult<std::vector<PostRecord>> list_feed_posts(Database& db, std::span<const std::string> author_peer_ids,
                                                  std::int64_t limit, std::optional<std::int64_t> before,
                                                  std::optional<std::int64_t> before_id, FeedReadCost* cost) {
  std::vector<PostRecord> out;
  // Each author once, as an IN list would take them.
  std::vector<std::string_view> authors(author_peer_ids.begin(), author_peer_ids.end());
  // The order is needed twice: std::unique drops only neighbouring duplicates, and the walk looks
  // authors up by binary search.
  std::sort(authors.begin(), authors.end());
  authors.erase(std::unique(authors.begin(), authors.end()), authors.end());
  // A zero limit ends here, before the lock is taken. A negative one passes and means no limit.
  if (authors.empty() || limit == 0) return out;
  FeedReadCost spent;
  auto guard = db.conn();
  // Every statement below reads in one transaction: alone, each would take
  // and drop the file lock and look at the journal again.
  std::optional<Transaction> read;
  // A transaction the caller has already opened is used as it is; only one begun here is committed
  // at the end.
  if (!guard->in_transaction()) {
    auto tx = Transaction::begin(*guard);
    if (!tx) return tx.error();
    read.emplace(std::move(*tx));
  }

  // (created_at, id) of the last entry looked at; an id of none: created_at alone bounds it.
  using Cursor = std::optional<std::pair<std::int64_t, std::optional<std::int64_t>>>;
  Cursor cursor;
  if (before) cursor.emplace(*before, before_id);
  // Binds no value, one or three, depending on the cursor, so it must go with a statement chosen
  // by pick for the same cursor state. The walk's cursor starts at parameter 1, a seek's at 2,
  // behind the author.
  const auto bind_cursor = [&](Stmt& st, int first) -> DbResult<void> {
    if (!cursor) return {};
    if (auto r = st.bind(first, cursor->first); !r) return r.error();
    if (!cursor->second) return {};
    if (auto r = st.bind(first + 1, cursor->first); !r) return r.error();
    return st.bind(first + 2, *cursor->second);
  };
  const auto pick = [&](std::string_view plain, std::string_view with_before, std::string_view with_id) {
    return !cursor ? plain : !cursor->second ? with_before : with_id;
  };
  std::vector<std::int64_t> ids;
  const auto full = [&] { return limit >= 0 && static_cast<std::int64_t>(ids.size()) >= limit; };

  // First the walk through every author's posts by time. It stops once it has
  // looked at as many entries as the merge below costs (a seek per author and
  // two per entry returned): when the followed authors wrote most of the
  // newest posts it fills the page long before, when they wrote few of them
  // the merge takes over and the walk has at most doubled the cost.
  const auto authors_count = static_cast<std::int64_t>(authors.size());
  // For 10 authors and a limit of 20 this is 10 + 2 * 20 = 50 rows. Without a limit it grows with
  // the hits: 10 + 2 * 64 = 138 rows at first, and 2 more for each post found.
  const auto budget = [&] {
    const std::int64_t want = limit >= 0 ? limit : static_cast<std::int64_t>(ids.size()) + 64;
    return authors_count + 2 * want;
  };
  // Tells an exhausted table from a spent budget. In the first case no older post exists and the
  // merge is skipped.
  bool walked_all = false;
  {
    auto walk = guard->prepare(pick(kFeedWalk, kFeedWalkBefore, kFeedWalkBeforeId));
    if (!walk) return walk.error();
    if (auto r = bind_cursor(*walk, 1); !r) return r.error();
    while (!full()) {
      // Tested before the step, so no row is read and then dropped: the cursor still names the
      // last row handled, and the merge neither misses nor repeats a post.
      if (spent.rows_walked >= budget()) break;
      auto more = walk->step();
      if (!more) return more.error();
      if (!*more) {
        walked_all = true;
        break;
      }
      ++spent.rows_walked;
      Row row(*walk);
      const auto created_at = row.get<std::int64_t>(0);
      const auto id = row.get<std::int64_t>(1);
      const auto author = row.get<std::string>(2);
      if (!row.ok()) return row.finish(0).error();
      // Moves on for authors who aren't followed as well, so the merge doesn't search again the
      // stretch already walked.
      cursor.emplace(created_at, id);
      if (std::binary_search(authors.begin(), authors.end(), author)) ids.push_back(id);
    }
  }

  // Then a k-way merge of the authors' walls below where the walk stopped,
  // newest (created_at, id) first.
  if (!full() && !walked_all) {
    auto first = guard->prepare(pick(kFeedSeek, kFeedSeekBefore, kFeedSeekBeforeId));
    if (!first) return first.error();
    // Later seeks follow an entry just taken from the heap, so the cursor then holds an id and the
    // three-value form fits.
    auto next = guard->prepare(kFeedSeekBeforeId);
    if (!next) return next.error();
    struct Head {
      std::int64_t created_at;
      std::int64_t id;
      std::size_t author;
      // std::priority_queue puts its largest element on top, so this order brings up the newest
      // post, with the higher id first within a second. The author is only carried along.
      bool operator<(const Head& o) const { return std::tie(created_at, id) < std::tie(o.created_at, o.id); }
    };
    std::priority_queue<Head> heads;
    // Pushes the author's newest entry below the cursor.
    const auto seek = [&](Stmt& st, std::size_t author) -> DbResult<void> {
      ++spent.seeks;
      // SQLite refuses new bindings on a statement that has been stepped and not reset, and each
      // of these statements serves many seeks.
      st.reset();
      if (auto r = st.bind(1, authors[author]); !r) return r.error();
      if (auto r = bind_cursor(st, 2); !r) return r.error();
      auto row = query_optional(st, [](Row& r) {
        const auto created_at = r.get<std::int64_t>(0);
        const auto id = r.get<std::int64_t>(1);
        return r.finish(std::make_pair(created_at, id));
      });
      if (!row) return row.error();
      // An author with nothing below the cursor gets no entry and so drops out of the merge.
      if (*row) heads.push(Head{(*row)->first, (*row)->second, author});
      return {};
    };
    for (std::size_t a = 0; a < authors.size(); ++a) {
      if (auto r = seek(*first, a); !r) return r.error();
    }
    // Each round takes the newest head and seeks again only for its author; the other heads are
    // older and remain valid. With A at (100, 7), (90, 2) and B at (95, 4), the ids come out as 7,
    // 4, 2.
    while (!heads.empty() && !full()) {
      const Head top = heads.top();
      heads.pop();
      ids.push_back(top.id);
      cursor.emplace(top.created_at, top.id);
      if (auto r = seek(*next, top.author); !r) return r.error();
    }
  }

  auto fetch = guard->prepare(kGetPostByRowId);
  if (!fetch) return fetch.error();
  out.reserve(ids.size());
  // The ids are already in page order, so loading them one by one keeps it; a single IN query
  // would need sorting again.
  for (const auto id : ids) {
    fetch->reset();
    if (auto r = fetch->bind(1, id); !r) return r.error();
    auto post = query_optional(*fetch, map_post_row);
    if (!post) return post.error();
    if (*post) out.push_back(std::move(**post));
  }
  // Ends only the transaction begun above; the caller's own stays open.
  if (read) {
    if (auto r = read->commit(); !r) return r.error();
  }
  // Written only when the whole read succeeded, so after an error the caller's value is unchanged.
  // The early return for no authors or a zero limit doesn't set it either.
  if (cost) *cost = spent;
  return out;
}

DbResult<std::vector<PostRecord>> list_posts_by_author_and_visibility(
    Database& db, std::string_view author_peer_id, std::optional<PostVisibility> visibility,
    std::optional<std::int64_t> before, std::int64_t limit, std::optional<std::int64_t> before_id) {
  if (!visibility) return list_paged(db, kWall, kWallBefore, kWallBeforeId, limit, before, before_id, author_peer_id);
  return list_paged(db, kWallVisibility, kWallVisibilityBefore, kWallVisibilityBeforeId, limit, before, before_id,
                    author_peer_id, post_visibility_text(*visibility));
}

// The unfiltered wall statements are missing from the list because they are the same text as the
// author ones.
std::vector<std::string_view> post_page_statements() {
  return {kByAuthor,       kByAuthorBefore,       kByAuthorBeforeId,        kLocal,
          kLocalBefore,    kLocalBeforeId,        kWallVisibility,          kWallVisibilityBefore,
          kWallVisibilityBeforeId, kFeedSeek,     kFeedSeekBefore,          kFeedSeekBeforeId};
}

std::vector<std::string_view> feed_walk_statements() { return {kFeedWalk, kFeedWalkBefore, kFeedWalkBeforeId}; }

DbResult<std::vector<PostMediaRecord>> list_post_media(Database& db, std::string_view post_id) {
  auto guard = db.conn();
  auto st = prepare_bound(*guard, kListMedia, post_id);
  if (!st) return st.error();
  return query_list(*st, map_media_row);
}

DbResult<void> insert_post_media(Database& db, const NewPostMedia& m) {
  auto guard = db.conn();
  auto r = execute(*guard, kInsertMedia, m.post_id, m.media_hash, m.media_type, m.mime_type, m.file_name, m.file_size,
                   m.width, m.height, m.duration_seconds, m.sort_order);
  if (!r) return r.error();
  return {};
}

DbResult<std::vector<std::string>> list_post_media_hashes(Database& db, std::string_view post_id) {
  auto guard = db.conn();
  auto st = prepare_bound(*guard, kMediaHashes, post_id);
  if (!st) return st.error();
  return query_list(*st, [](Row& r) { return r.finish(r.get<std::string>(0)); });
}

DbResult<std::map<std::string, std::vector<std::string>>> list_media_hashes_of_posts(
    Database& db, std::span<const std::string> post_ids) {
  auto guard = db.conn();
  auto st = prepare_bound(*guard, kMediaHashesOfPosts, sql_json_text_list(post_ids));
  if (!st) return st.error();
  auto rows = query_list(*st, [](Row& r) {
    auto post_id = r.get<std::string>(0);
    auto hash = r.get<std::string>(1);
    return r.finish(std::pair(std::move(post_id), std::move(hash)));
  });
  if (!rows) return rows.error();
  std::map<std::string, std::vector<std::string>> out;
  // Rows come sorted by post and then sort_order, so appending keeps each post's media in order. A
  // post without media has no key in the map.
  for (auto& [post_id, hash] : *rows) out[post_id].push_back(std::move(hash));
  return out;
}

// Gives one entry per media row, so a hash listed by several posts appears once for each, with
// that post's author.
DbResult<std::vector<PostMediaRef>> list_fetchable_media_with_author(Database& db) {
  auto guard = db.conn();
  auto st = guard->prepare(kFetchableMedia);
  if (!st) return st.error();
  return query_list(*st, [](Row& r) {
    PostMediaRef ref{
        .media_hash = r.get<std::string>(0),
        .media_type = r.get<std::string>(1),
        .author_peer_id = r.get<std::string>(2),
        .type_unknown = r.get<std::int64_t>(3) != 0,
    };
    return r.finish(std::move(ref));
  });
}

// Answers the number of rows changed, 0 when no row with this hash was waiting for its type.
DbResult<std::int64_t> settle_listed_media_type(Database& db, std::string_view media_hash, std::string_view media_type,
                                                std::string_view mime_type) {
  auto guard = db.conn();
  return execute(*guard, kSettleMediaType, media_hash, media_type, mime_type);
}

DbResult<bool> add_listed_post_media(Database& db, std::string_view post_id, std::string_view author_peer_id,
                                     std::span<const std::string> media_hashes) {
  if (media_hashes.empty()) return false;
  auto guard = db.conn();
  auto tx = Transaction::begin(*guard);
  if (!tx) return tx.error();
  auto held = get_post_on_conn(guard, post_id);
  if (!held) return held.error();
  // The post must be held, belong to the given author and not be deleted. The checks run in the
  // same transaction as the inserts, so none of this can change in between.
  if (!*held || (*held)->author_peer_id != author_peer_id || (*held)->deleted_at) return false;
  auto has = prepare_bound(*guard, kHasMedia, post_id);
  if (!has) return has.error();
  auto count = query_scalar<std::int64_t>(*has);
  if (!count) return count.error();
  // A list is taken only for a post with no media rows at all; a second call for the same post
  // therefore adds nothing and answers false.
  if (*count > 0) return false;
  // The type comes from the file once it is here, never from the post's.
  const std::string_view unknown_type = "";
  const std::optional<std::int32_t> unknown;
  std::int32_t order = 0;
  for (const auto& hash : media_hashes) {
    // The hash is stored as the file name too, the size as 0, and the dimensions and duration as
    // NULL. Three hashes get the sort orders 0, 1 and 2, which keeps the order of the list.
    auto r = execute(*guard, kInsertMedia, post_id, hash, unknown_type, unknown_type, hash, std::int64_t{0}, unknown,
                     unknown, unknown, order++);
    if (!r) return r.error();
  }
  if (auto r = tx->commit(); !r) return r.error();
  return true;
}

DbResult<bool> post_has_media(Database& db, std::string_view post_id) {
  auto guard = db.conn();
  auto st = prepare_bound(*guard, kHasMedia, post_id);
  if (!st) return st.error();
  auto count = query_scalar<std::int64_t>(*st);
  if (!count) return count.error();
  return *count > 0;
}

// One standing post by this author is enough; deleted posts or other authors' posts with the same
// hash don't count.
DbResult<bool> is_media_of_standing_post(Database& db, std::string_view media_hash, std::string_view author_peer_id) {
  auto guard = db.conn();
  auto st = prepare_bound(*guard, kMediaOfStandingPost, media_hash, author_peer_id);
  if (!st) return st.error();
  auto count = query_scalar<std::int64_t>(*st);
  if (!count) return count.error();
  return *count > 0;
}

}  // namespace ostrel::db

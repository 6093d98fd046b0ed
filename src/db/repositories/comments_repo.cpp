/*
 * Stores comments in post_comments and reads them back, one statement per call under the guard
 * from db.conn(). Deletion only sets deleted_at; the list and count statements filter on it and
 * the lookup by id does not. count_comments adds a second step in memory that fits the grouped
 * rows to the ids the caller passed.
 */
#include "src/db/repositories/comments_repo.h"

#include <unordered_map>

namespace ostrel::db {
namespace {

constexpr std::string_view kInsertComment =
    "INSERT INTO post_comments (comment_id, post_id, author_peer_id, author_name, content, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?)";
constexpr std::string_view kListComments =
    "SELECT id, comment_id, post_id, author_peer_id, author_name, content, created_at, deleted_at "
    "FROM post_comments WHERE post_id = ? AND deleted_at IS NULL ORDER BY created_at ASC";
constexpr std::string_view kGetComment =
    "SELECT id, comment_id, post_id, author_peer_id, author_name, content, created_at, deleted_at "
    "FROM post_comments WHERE comment_id = ?";
// The IS NULL test keeps the first deletion time: a second call matches nothing, changes 0 rows
// and so reports false.
constexpr std::string_view kSoftDelete =
    "UPDATE post_comments SET deleted_at = ? WHERE comment_id = ? AND deleted_at IS NULL";
// The id list is one bound JSON array, so its length is not limited by
// SQLite's parameter limit.
constexpr std::string_view kCount =
    "SELECT post_id, COUNT(*) as count FROM post_comments WHERE post_id IN (SELECT value FROM json_each(?)) "
    "AND deleted_at IS NULL GROUP BY post_id";

// Columns are read by position, so kListComments and kGetComment must both select these eight in
// this order.
DbResult<CommentRecord> from_row(Row& r) {
  CommentRecord c{
      .id = r.get<std::int64_t>(0),
      .comment_id = r.get<std::string>(1),
      .post_id = r.get<std::string>(2),
      .author_peer_id = r.get<std::string>(3),
      .author_name = r.get<std::string>(4),
      .content = r.get<std::string>(5),
      .created_at = r.get<std::int64_t>(6),
      .deleted_at = r.get<std::optional<std::int64_t>>(7),
  };
  return r.finish(std::move(c));
}

}  // namespace

DbResult<std::int64_t> insert_comment(Database& db, const NewComment& c) {
  auto guard = db.conn();
  // created_at is the caller's, unlike the deletion time, which soft_delete_comment takes from
  // unix_now().
  auto r = execute(*guard, kInsertComment, c.comment_id, c.post_id, c.author_peer_id, c.author_name, c.content,
                   c.created_at);
  if (!r) return r.error();
  return guard->last_insert_rowid();
}

DbResult<std::vector<CommentRecord>> list_comments_for_post(Database& db, std::string_view post_id) {
  auto guard = db.conn();
  auto st = prepare_bound(*guard, kListComments, post_id);
  if (!st) return st.error();
  return query_list(*st, from_row);
}

DbResult<std::optional<CommentRecord>> get_comment(Database& db, std::string_view comment_id) {
  auto guard = db.conn();
  auto st = prepare_bound(*guard, kGetComment, comment_id);
  if (!st) return st.error();
  return query_optional(*st, from_row);
}

DbResult<bool> soft_delete_comment(Database& db, std::string_view comment_id) {
  auto guard = db.conn();
  auto n = execute(*guard, kSoftDelete, unix_now(), comment_id);
  if (!n) return n.error();
  return *n > 0;
}

DbResult<std::vector<std::pair<std::string, std::int64_t>>> count_comments(Database& db,
                                                                           std::span<const std::string> post_ids) {
  auto guard = db.conn();
  auto st = prepare_bound(*guard, kCount, sql_json_text_list(post_ids));
  if (!st) return st.error();
  auto rows = query_list(*st, [](Row& r) {
    auto post_id = r.get<std::string>(0);
    auto count = r.get<std::int64_t>(1);
    return r.finish(std::make_pair(std::move(post_id), count));
  });
  if (!rows) return rows.error();
  // GROUP BY gives one row per post, so no key occurs twice here.
  std::unordered_map<std::string, std::int64_t> by_post(rows->begin(), rows->end());

  std::vector<std::pair<std::string, std::int64_t>> out;
  out.reserve(post_ids.size());
  // Walking the given ids rather than the rows restores their order, repeats and zeros: for a, b,
  // a where only a has comments, 2 of them, the query returns just (a, 2) and the result is (a,
  // 2), (b, 0), (a, 2).
  for (const auto& id : post_ids) {
    auto it = by_post.find(id);
    out.emplace_back(id, it == by_post.end() ? 0 : it->second);
  }
  return out;
}

}  // namespace ostrel::db

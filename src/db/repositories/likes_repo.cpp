/*
 * Stores likes in post_likes and counts them per post. A write touches the row of one post and
 * liker, so liking again overwrites and unliking removes at most that liker's row. The summaries
 * combine two queries, the total per post and the liker's own likes, run under one connection
 * guard. The batch form sends the ids as one JSON text and joins the two results in memory, in the
 * order the caller gave.
 */
#include "src/db/repositories/likes_repo.h"

#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace ostrel::db {
namespace {

// RETURNING gives the row's id for an update too; the connection's last
// inserted row id would name some earlier insert instead.
constexpr std::string_view kUpsertLike =
    "INSERT INTO post_likes (post_id, liker_peer_id, reaction_type, timestamp, signature) VALUES (?, ?, ?, ?, ?) "
    "ON CONFLICT(post_id, liker_peer_id) DO UPDATE SET reaction_type = excluded.reaction_type, "
    "timestamp = excluded.timestamp, signature = excluded.signature RETURNING id";
constexpr std::string_view kDeleteLike = "DELETE FROM post_likes WHERE post_id = ? AND liker_peer_id = ?";
// Likes with equal timestamps have no second sort key, so their order among themselves is
// unspecified.
constexpr std::string_view kLikedPosts = "SELECT post_id FROM post_likes WHERE liker_peer_id = ? ORDER BY timestamp DESC";
constexpr std::string_view kCountLikes = "SELECT COUNT(*) FROM post_likes WHERE post_id = ?";
constexpr std::string_view kCountOwnLike = "SELECT COUNT(*) FROM post_likes WHERE post_id = ? AND liker_peer_id = ?";
// The id list is one bound JSON array, so its length is not limited by
// SQLite's parameter limit.
constexpr std::string_view kCounts =
    "SELECT post_id, COUNT(*) as count FROM post_likes WHERE post_id IN (SELECT value FROM json_each(?)) "
    "GROUP BY post_id";
// Needs no grouping: with at most one row per post and liker, a post id appears at most once in
// the result.
constexpr std::string_view kOwn =
    "SELECT post_id FROM post_likes WHERE post_id IN (SELECT value FROM json_each(?)) AND liker_peer_id = ?";

}  // namespace

// ordered_json keeps keys in insertion order, which the default json type would sort by name; the
// order of the pairs here is therefore the order in the output.
void to_json(nlohmann::ordered_json& j, const LikeSummary& s) {
  j = nlohmann::ordered_json{{"post_id", s.post_id}, {"total_likes", s.total_likes}, {"user_has_liked", s.user_has_liked}};
}

// The conflict target is the pair of post and liker. If a liker's row has id 12 and the same liker
// reacts differently, the row keeps id 12, takes the new reaction, time and signature, and 12 is
// returned.
DbResult<std::int64_t> upsert_post_like(Database& db, const LikeRecord& l) {
  auto guard = db.conn();
  auto st = prepare_bound(*guard, kUpsertLike, l.post_id, l.liker_peer_id, l.reaction_type, l.timestamp, l.signature);
  if (!st) return st.error();
  auto id = query_scalar<std::int64_t>(*st);
  if (!id) return id.error();
  // Finish the statement so the write is complete before the lock is released.
  if (auto done = st->execute(); !done) return done.error();
  return *id;
}

// False means there was no such like to remove, which is not an error.
DbResult<bool> delete_post_like(Database& db, std::string_view post_id, std::string_view liker_peer_id) {
  auto guard = db.conn();
  auto n = execute(*guard, kDeleteLike, post_id, liker_peer_id);
  if (!n) return n.error();
  return *n > 0;
}

DbResult<std::vector<std::string>> list_liked_post_ids(Database& db, std::string_view liker_peer_id) {
  auto guard = db.conn();
  auto st = prepare_bound(*guard, kLikedPosts, liker_peer_id);
  if (!st) return st.error();
  return query_list(*st, [](Row& r) { return r.finish(r.get<std::string>(0)); });
}

// The total includes the liker's own like. A post without likes, or an id that names no post,
// gives 0 and false.
DbResult<LikeSummary> get_like_summary(Database& db, std::string_view post_id, std::string_view liker_peer_id) {
  auto guard = db.conn();
  auto total_st = prepare_bound(*guard, kCountLikes, post_id);
  if (!total_st) return total_st.error();
  auto total = query_scalar<std::int64_t>(*total_st);
  if (!total) return total.error();
  auto own_st = prepare_bound(*guard, kCountOwnLike, post_id, liker_peer_id);
  if (!own_st) return own_st.error();
  auto own = query_scalar<std::int64_t>(*own_st);
  if (!own) return own.error();
  return LikeSummary{std::string(post_id), *total, *own > 0};
}

// For the ids a, b, a, where a has two likes, one of them the liker's, and b has none, the result
// is (a, 2, true), (b, 0, false), (a, 2, true). Repeated ids are answered each time they occur.
DbResult<std::vector<LikeSummary>> get_like_summaries(Database& db, std::span<const std::string> post_ids,
                                                      std::string_view liker_peer_id) {
  auto guard = db.conn();
  // The same JSON text is bound to both statements, so they cover the same set of posts.
  const std::string ids = sql_json_text_list(post_ids);
  auto counts_st = prepare_bound(*guard, kCounts, ids);
  if (!counts_st) return counts_st.error();
  auto counts = query_list(*counts_st, [](Row& r) {
    auto post_id = r.get<std::string>(0);
    auto count = r.get<std::int64_t>(1);
    return r.finish(std::make_pair(std::move(post_id), count));
  });
  if (!counts) return counts.error();

  auto own_st = prepare_bound(*guard, kOwn, ids, liker_peer_id);
  if (!own_st) return own_st.error();
  auto own = query_list(*own_st, [](Row& r) { return r.finish(r.get<std::string>(0)); });
  if (!own) return own.error();

  // The query results come in no promised order and lack posts without likes, so they are indexed
  // by id here and the output is driven by the input list instead.
  const std::unordered_map<std::string, std::int64_t> by_post(counts->begin(), counts->end());
  const std::unordered_set<std::string> liked(own->begin(), own->end());
  std::vector<LikeSummary> out;
  out.reserve(post_ids.size());
  for (const auto& id : post_ids) {
    auto it = by_post.find(id);
    // An id missing from the counts had no rows to group, which means zero likes.
    out.push_back(LikeSummary{id, it == by_post.end() ? 0 : it->second, liked.contains(id)});
  }
  return out;
}

}  // namespace ostrel::db

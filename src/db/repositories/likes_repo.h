// Likes of posts (table post_likes): at most one per post and liker.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "src/db/connection.h"

namespace ostrel::db {

struct LikeRecord {
  std::string post_id;  // must name a row of posts
  std::string liker_peer_id;
  std::string reaction_type;
  std::int64_t timestamp = 0;
  Bytes signature;
};

struct LikeSummary {
  std::string post_id;
  std::int64_t total_likes = 0;
  bool user_has_liked = false;

  friend bool operator==(const LikeSummary&, const LikeSummary&) = default;
};

// {"post_id", "total_likes", "user_has_liked"} in this order.
void to_json(nlohmann::ordered_json& j, const LikeSummary& s);

// Inserts the like, or replaces reaction, time and signature of the liker's
// existing like on the post; returns that row's id either way.
DbResult<std::int64_t> upsert_post_like(Database& db, const LikeRecord& like);
DbResult<bool> delete_post_like(Database& db, std::string_view post_id, std::string_view liker_peer_id);
// The liker's liked posts, newest like first.
DbResult<std::vector<std::string>> list_liked_post_ids(Database& db, std::string_view liker_peer_id);
DbResult<LikeSummary> get_like_summary(Database& db, std::string_view post_id, std::string_view liker_peer_id);
// One summary per given id, in the given order, from two statements.
DbResult<std::vector<LikeSummary>> get_like_summaries(Database& db, std::span<const std::string> post_ids,
                                                      std::string_view liker_peer_id);

}  // namespace ostrel::db

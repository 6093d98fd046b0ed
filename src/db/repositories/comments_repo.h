// Comments on posts (table post_comments). Deleting marks a comment; it then
// drops out of lists and counts but is still found by its id.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/db/connection.h"

namespace ostrel::db {

struct NewComment {
  std::string comment_id;
  std::string post_id;
  std::string author_peer_id;
  std::string author_name;
  std::string content;
  std::int64_t created_at = 0;
};

struct CommentRecord {
  std::int64_t id = 0;
  std::string comment_id;
  std::string post_id;
  std::string author_peer_id;
  std::string author_name;
  std::string content;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> deleted_at;

  friend bool operator==(const CommentRecord&, const CommentRecord&) = default;
};

// Returns the row id; a known comment id or an unknown post id fails.
DbResult<std::int64_t> insert_comment(Database& db, const NewComment& comment);
// The post's standing comments, oldest first.
DbResult<std::vector<CommentRecord>> list_comments_for_post(Database& db, std::string_view post_id);
// Any comment with that id, deleted ones included.
DbResult<std::optional<CommentRecord>> get_comment(Database& db, std::string_view comment_id);
// Marks a standing comment deleted at now; false when unknown or already deleted.
DbResult<bool> soft_delete_comment(Database& db, std::string_view comment_id);
// One (post id, standing comment count) per given id, in the given order.
DbResult<std::vector<std::pair<std::string, std::int64_t>>> count_comments(Database& db,
                                                                           std::span<const std::string> post_ids);

}  // namespace ostrel::db

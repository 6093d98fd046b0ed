/*
 * Each handler looks up its state, reads its arguments in a fixed order, works on the store and
 * turns the rows into JSON, returning at the first step that fails. Adding and deleting also load
 * the local identity: its peer id becomes the author of a new comment and is what a deletion is
 * checked against. A new comment is read back from the store before it is returned, and it goes
 * through the same comment_to_json as a listing, so the page gets one shape from both.
 */
#include "src/commands/comments/comments_commands.h"

#include "src/codec/utf8.h"
#include "src/crypto/uuid.h"
#include "src/services/identity_service.h"
#include "src/services/posts_service.h"

namespace ostrel::commands {
namespace {

using ipc::as_task;
using ipc::Call;
using ipc::CommandResult;
using ipc::ErrorForm;
using ipc::Json;
using services::store_error;

// Comments answer a missing identity with NotFound, not IdentityNotFound.
Result<db::LocalIdentityRecord> comment_author(db::Database& db) {
  // The result has two layers: the outer one is a failed read, the inner one an absent row. Both
  // must be tested before the double dereference below.
  auto row = db::get_local_identity(db);
  if (!row) return row.error();
  if (!*row) return AppError::not_found("No identity found");
  return std::move(**row);
}

CommandResult add_comment(Call& call) {
  auto db = call.state<db::Database>("db");
  if (!db) return db.error();
  auto identity = call.state<services::IdentityService>("identityService");
  if (!identity) return identity.error();
  auto post_id = call.arg<std::string>("postId");
  if (!post_id) return post_id.error();
  auto content = call.arg<std::string>("content");
  if (!content) return content.error();

  // The view points into content, so content has to stay alive and unchanged until the text is
  // copied into the new record.
  const std::string_view text = codec::trim_white_space(*content);
  if (text.empty()) return AppError::validation("Comment content cannot be empty");
  // The limit counts bytes of the trimmed text, not characters: 262,144 bytes pass and one more is
  // refused, so 131,072 two-byte characters just fit.
  if (text.size() > kMaxCommentBytes) return AppError::validation("Comment is too long");
  auto me = comment_author(**db);
  if (!me) return me.error();
  // The id is made here, not by the store, which lets the row be fetched again by it after the
  // insert.
  const db::NewComment comment{
      .comment_id = crypto::uuid_v4(),
      .post_id = *post_id,
      .author_peer_id = me->peer_id,
      .author_name = me->display_name,
      .content = std::string(text),
      .created_at = db::unix_now(),
  };
  // The store's foreign key refuses a post id that is not in posts.
  if (auto stored = db::insert_comment(**db, comment); !stored) return store_error(stored.error());
  // The JSON needs the row's own id, which the record passed to the insert does not have, so the
  // stored row is loaded.
  auto row = db::get_comment(**db, comment.comment_id);
  if (!row) return store_error(row.error());
  if (!*row) return AppError::internal("Failed to retrieve created comment");
  return comment_to_json(**row);
}

CommandResult get_comments(Call& call) {
  auto db = call.state<db::Database>("db");
  if (!db) return db.error();
  auto post_id = call.arg<std::string>("postId");
  if (!post_id) return post_id.error();
  auto rows = db::list_comments_for_post(**db, *post_id);
  if (!rows) return store_error(rows.error());
  Json out = Json::array();
  for (const auto& c : *rows) out.push_back(comment_to_json(c));
  return out;
}

CommandResult delete_comment(Call& call) {
  auto db = call.state<db::Database>("db");
  if (!db) return db.error();
  auto identity = call.state<services::IdentityService>("identityService");
  if (!identity) return identity.error();
  auto comment_id = call.arg<std::string>("commentId");
  if (!comment_id) return comment_id.error();
  auto me = comment_author(**db);
  if (!me) return me.error();
  auto comment = db::get_comment(**db, *comment_id);
  if (!comment) return store_error(comment.error());
  if (!*comment) return AppError::not_found("Comment not found");
  // The soft delete is given only a comment id and no author, so ownership has to be settled here,
  // before it is called. Peer ids are compared, not display names.
  if ((*comment)->author_peer_id != me->peer_id) {
    return AppError::permission_denied("You can only delete your own comments");
  }
  auto deleted = db::soft_delete_comment(**db, *comment_id);
  if (!deleted) return store_error(deleted.error());
  return Json(*deleted);
}

CommandResult get_comment_counts(Call& call) {
  auto db = call.state<db::Database>("db");
  if (!db) return db.error();
  auto post_ids = call.arg<std::vector<std::string>>("postIds");
  if (!post_ids) return post_ids.error();
  Json out = Json::array();
  // No ids means an empty array, without asking the store.
  if (post_ids->empty()) return out;
  auto counts = db::count_comments(**db, *post_ids);
  if (!counts) return store_error(counts.error());
  // Entries follow what the store returned. A requested id that it leaves out gets no entry here,
  // not a zero.
  for (const auto& [post_id, count] : *counts) {
    Json j = Json::object();
    j["postId"] = post_id;
    j["count"] = count;
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace

Json comment_to_json(const db::CommentRecord& c) {
  Json j = Json::object();
  j["id"] = c.id;
  j["commentId"] = c.comment_id;
  j["postId"] = c.post_id;
  j["authorPeerId"] = c.author_peer_id;
  j["authorName"] = c.author_name;
  j["content"] = c.content;
  j["createdAt"] = c.created_at;
  // The key is present for a live comment too, with null as its value.
  j["deletedAt"] = c.deleted_at ? Json(*c.deleted_at) : Json(nullptr);
  return j;
}

// Handlers look up "db" and "identityService" when they are called, not at registration.
void register_comments_commands(ipc::CommandTable& table) {
  table.add_async("add_comment", ErrorForm::Object, as_task<add_comment>);
  table.add_async("get_comments", ErrorForm::Object, as_task<get_comments>);
  table.add_async("delete_comment", ErrorForm::Object, as_task<delete_comment>);
  table.add_async("get_comment_counts", ErrorForm::Object, as_task<get_comment_counts>);
}

}  // namespace ostrel::commands

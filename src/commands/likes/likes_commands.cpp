/*
 * Handlers that write and read the local identity's likes in the store. Liking, unliking and
 * listing the liked posts fail without a local identity; the two summary reads go on with an empty
 * liker. After a change the post's summary is read again and returned, so the caller gets the
 * stored state. Only liking needs the identity service, because only it signs.
 */
#include "src/commands/likes/likes_commands.h"

#include "src/db/repositories/likes_repo.h"
#include "src/records/signed_record.h"
#include "src/services/identity_service.h"
#include "src/services/posts_service.h"

namespace ostrel::commands {
namespace {

using ipc::as_task;
using ipc::Call;
using ipc::CommandResult;
using ipc::ErrorForm;
using ipc::Json;
using services::IdentityService;
using services::read_local_identity;
using services::store_error;

constexpr std::string_view kNoIdentity = "No identity found";
// Goes into both the signed record and the stored row, which have to agree.
constexpr std::string_view kReaction = "like";

Json likes_json(const db::LikeSummary& s) {
  Json j;
  // Unqualified, so that argument-dependent lookup also finds a converter declared beside
  // LikeSummary.
  to_json(j, s);
  return j;
}

// The liker of the reads: the local peer id, or "" without an identity.
Result<std::string> liker_or_empty(db::Database& db) {
  // Two layers: a failed read is an error, while a read that finds no row is a normal answer and
  // gives "".
  auto row = db::get_local_identity(db);
  if (!row) return row.error();
  return *row ? (*row)->peer_id : std::string();
}

CommandResult like_post(Call& call) {
  auto db = call.state<db::Database>("db");
  if (!db) return db.error();
  auto identity = call.state<IdentityService>("identityService");
  if (!identity) return identity.error();
  auto post_id = call.arg<std::string>("postId");
  if (!post_id) return post_id.error();

  auto me = read_local_identity(**db, kNoIdentity);
  if (!me) return me.error();
  // One clock reading serves the signature and the row. Two readings could differ, and the stored
  // time would then not be the one that was signed.
  const std::int64_t now = db::unix_now();
  const records::LikeSignable like{*post_id, me->peer_id, std::string(kReaction), now};
  // Signing comes before the write, so a refused signature leaves the store as it was.
  auto signature = (*identity)->sign_with_identity(like);
  if (!signature) return signature.error();
  // The store's foreign key refuses a post id that is not in posts.
  auto stored = db::upsert_post_like(**db, db::LikeRecord{*post_id, me->peer_id, like.reaction_type, now, *signature});
  if (!stored) return store_error(stored.error());
  auto summary = db::get_like_summary(**db, *post_id, me->peer_id);
  if (!summary) return store_error(summary.error());
  return likes_json(*summary);
}

CommandResult unlike_post(Call& call) {
  auto db = call.state<db::Database>("db");
  if (!db) return db.error();
  auto post_id = call.arg<std::string>("postId");
  if (!post_id) return post_id.error();
  // Removal is not signed, so the peer id from the store is enough and the identity service is not
  // looked up.
  auto me = read_local_identity(**db, kNoIdentity);
  if (!me) return me.error();
  if (auto removed = db::delete_post_like(**db, *post_id, me->peer_id); !removed) return store_error(removed.error());
  auto summary = db::get_like_summary(**db, *post_id, me->peer_id);
  if (!summary) return store_error(summary.error());
  return likes_json(*summary);
}

CommandResult get_post_likes(Call& call) {
  auto db = call.state<db::Database>("db");
  if (!db) return db.error();
  auto post_id = call.arg<std::string>("postId");
  if (!post_id) return post_id.error();
  // The summary is asked for with this liker, so a missing identity does not stop the read.
  auto liker = liker_or_empty(**db);
  if (!liker) return liker.error();
  auto summary = db::get_like_summary(**db, *post_id, *liker);
  if (!summary) return store_error(summary.error());
  return likes_json(*summary);
}

CommandResult get_posts_likes_batch(Call& call) {
  auto db = call.state<db::Database>("db");
  if (!db) return db.error();
  auto post_ids = call.arg<std::vector<std::string>>("postIds");
  if (!post_ids) return post_ids.error();
  auto liker = liker_or_empty(**db);
  if (!liker) return liker.error();
  Json out = Json::array();
  // An empty list is answered with [] and no summary query; a failed identity read has already
  // returned its error above.
  if (post_ids->empty()) return out;
  auto summaries = db::get_like_summaries(**db, *post_ids, *liker);
  if (!summaries) return store_error(summaries.error());
  // The output follows the order of the store's result, one entry for each summary it returned.
  for (const auto& s : *summaries) out.push_back(likes_json(s));
  return out;
}

CommandResult get_my_liked_posts(Call& call) {
  auto db = call.state<db::Database>("db");
  if (!db) return db.error();
  // Unlike the summary reads, this fails without an identity: the list is one liker's, and an
  // empty liker would have no meaning here.
  auto me = read_local_identity(**db, kNoIdentity);
  if (!me) return me.error();
  auto ids = db::list_liked_post_ids(**db, me->peer_id);
  if (!ids) return store_error(ids.error());
  return Json(*ids);
}

}  // namespace

void register_likes_commands(ipc::CommandTable& table) {
  table.add_async("like_post", ErrorForm::Object, as_task<like_post>);
  table.add_async("unlike_post", ErrorForm::Object, as_task<unlike_post>);
  table.add_async("get_post_likes", ErrorForm::Object, as_task<get_post_likes>);
  table.add_async("get_posts_likes_batch", ErrorForm::Object, as_task<get_posts_likes_batch>);
  table.add_async("get_my_liked_posts", ErrorForm::Object, as_task<get_my_liked_posts>);
}

}  // namespace ostrel::commands

// Likes and comments: the signed like row, the summaries and batches, the
// trimmed comments and their soft deletion, counts for any list of ids.
#include "src/db/repositories/identity_repo.h"
#include "src/db/repositories/likes_repo.h"
#include "src/records/signed_record.h"
#include "tests/commands/posts_fixture.h"

namespace ostrel::commands::test {
namespace {

using services::test::add_remote_post;
using services::test::count_rows;

// Posts by others are written straight into the database with add_remote_post, the user then acts
// through commands, and count_rows shows what was really stored. Here ok and error_of take the
// arguments as JSON, and error_of gives the code and the text as one string.
class LikesCommandsTest : public PostsFixture {};

// Builds the expected summary with its keys in the order the page receives them, which matters
// where dumped texts are compared.
Json likes(const std::string& id, std::int64_t total, bool mine) {
  return Json{{"post_id", id}, {"total_likes", total}, {"user_has_liked", mine}};
}

// Three likes on two posts must leave two rows, with the repeated like stamped and signed anew.
TEST_F(LikesCommandsTest, liking_twice_keeps_one_signed_row_and_moves_the_post_first) {
  create_identity();
  add_remote_post(*db_, "a", "peer-b", 10);
  add_remote_post(*db_, "b", "peer-b", 20);
  EXPECT_EQ(ok("like_post", {{"postId", "a"}}).dump(), likes("a", 1, true).dump());
  EXPECT_EQ(ok("like_post", {{"postId", "b"}}), likes("b", 1, true));
  // Moving both likes 100 into the past makes the next like clearly newer. Without this, likes
  // made within one tick of the clock could tie and the order would be left open.
  db::test::exec_sql(*db_, "UPDATE post_likes SET timestamp = timestamp - 100");
  EXPECT_EQ(ok("like_post", {{"postId", "a"}}), likes("a", 1, true));
  EXPECT_EQ(count_rows(*db_, "post_likes"), 2);
  // The newest like comes first: "a" was liked again after the shift, so it stands before "b".
  EXPECT_EQ(ok("get_my_liked_posts"), (Json{"a", "b"}));

  // The stored signature covers the LikeSignable of the stored row.
  auto guard = db_->conn();
  auto st = guard->prepare("SELECT liker_peer_id, timestamp, signature FROM post_likes WHERE post_id = 'a'").value();
  auto row = db::query_optional(st, [](db::Row& r) {
               auto liker = r.get<std::string>(0);
               auto ts = r.get<std::int64_t>(1);
               auto sig = r.get<db::Bytes>(2);
               return r.finish(std::make_tuple(liker, ts, sig));
             }).value().value();
  EXPECT_EQ(std::get<0>(row), me_);
  auto key = crypto::Ed25519VerifyingKey::from_bytes(identity_->get_keys().value().public_key()).value();
  // The signed record is rebuilt with the timestamp read from the row. A second like that changed
  // the time but kept the old signature would fail here.
  EXPECT_TRUE(records::verify_record(key, records::LikeSignable{"a", me_, "like", std::get<1>(row)}, std::get<2>(row))
                  .value());
}

// Each refusal comes from a different stage: no identity, no such post, a locked identity and an
// argument of the wrong type.
TEST_F(LikesCommandsTest, refusals_store_nothing) {
  // Post "a" does not exist yet either, so the missing identity is reported before the post is
  // looked at.
  EXPECT_EQ(error_of("like_post", {{"postId", "a"}}), "IDENTITY_NOT_FOUND: Identity error: No identity found");
  EXPECT_EQ(error_of("unlike_post", {{"postId", "a"}}), "IDENTITY_NOT_FOUND: Identity error: No identity found");
  EXPECT_EQ(error_of("get_my_liked_posts"), "IDENTITY_NOT_FOUND: Identity error: No identity found");
  create_identity();
  // The foreign key of the like row is what refuses an unknown post, so its text reaches the
  // caller.
  EXPECT_EQ(error_of("like_post", {{"postId", "nope"}}), "DATABASE_ERROR: Database error: FOREIGN KEY constraint failed");
  add_remote_post(*db_, "a", "peer-b", 10);
  identity_->lock();
  // A like is signed, so it needs the unlocked keys even though the identity and the post both
  // exist.
  EXPECT_EQ(fail("like_post", {{"postId", "a"}})["code"], "IDENTITY_LOCKED");
  EXPECT_EQ(count_rows(*db_, "post_likes"), 0);
  EXPECT_TRUE(fail("get_posts_likes_batch", {{"postIds", Json{"a", 5}}}).is_string());
  // Unliking needs no keys, and a post never liked answers its counts.
  EXPECT_EQ(ok("unlike_post", {{"postId", "a"}}), likes("a", 0, false));
}

TEST_F(LikesCommandsTest, summaries_answer_every_id_in_order) {
  create_identity();
  add_remote_post(*db_, "a", "peer-b", 10);
  add_remote_post(*db_, "b", "peer-b", 10);
  ok("like_post", {{"postId", "a"}});
  // These likes of another peer bypass the command. Their signature is a single zero byte, so the
  // totals below show that summaries count rows without verifying them.
  db::test::exec_sql(*db_, "INSERT INTO post_likes (post_id, liker_peer_id, reaction_type, timestamp, signature) "
                           "VALUES ('a', 'peer-b', 'like', 1, x'00'), ('b', 'peer-b', 'like', 1, x'00')");
  EXPECT_EQ(ok("get_post_likes", {{"postId", "a"}}), likes("a", 2, true));
  // An unknown post gets a summary of zero, not an error.
  EXPECT_EQ(ok("get_post_likes", {{"postId", "zzz"}}), likes("zzz", 0, false));
  EXPECT_EQ(ok("get_posts_likes_batch", {{"postIds", Json::array()}}), Json::array());
  // One summary per requested id, in request order: "b" is asked for twice and answered twice, and
  // the unknown id keeps its place.
  EXPECT_EQ(ok("get_posts_likes_batch", {{"postIds", {"b", "zzz", "a", "b"}}}),
            (Json{likes("b", 1, false), likes("zzz", 0, false), likes("a", 2, true), likes("b", 1, false)}));

  // Past SQLite's parameter limit the batch is still answered whole.
  Json many = Json::array();
  // Odd places repeat "a" and even places hold ids without a post, so place 1 must show the two
  // likes and place 39,998 must show zero.
  for (int i = 0; i < 40'000; ++i) many.push_back(i % 2 ? "a" : "id-" + std::to_string(i));
  auto answer = ok("get_posts_likes_batch", {{"postIds", many}});
  ASSERT_EQ(answer.size(), 40'000u);
  EXPECT_EQ(answer[1], likes("a", 2, true));
  EXPECT_EQ(answer[39'998], likes("id-39998", 0, false));

  // Unliking removes the user's own like alone: the total goes from 2 to 1 and the other peer's
  // like stays.
  ok("unlike_post", {{"postId", "a"}});
  EXPECT_EQ(ok("get_post_likes", {{"postId", "a"}}), likes("a", 1, false));
  EXPECT_EQ(ok("get_my_liked_posts"), Json::array());
}

class CommentsCommandsTest : public PostsFixture {};

TEST_F(CommentsCommandsTest, comments_are_trimmed_listed_and_deleted_once) {
  create_identity();
  add_remote_post(*db_, "p", "peer-b", 10);
  // Trimming covers the ideographic space U+3000 as well as ASCII blanks, while the two spaces
  // inside the text stay.
  auto c = ok("add_comment", {{"postId", "p"}, {"content", "\u3000 hi  there\t\n"}});
  EXPECT_EQ(c["content"], "hi  there");
  EXPECT_EQ(c["authorName"], "Alice");
  EXPECT_EQ(c["authorPeerId"], me_);
  EXPECT_TRUE(c["deletedAt"].is_null());
  EXPECT_EQ(c["commentId"].get<std::string>().size(), 36u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : c.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "commentId", "postId", "authorPeerId", "authorName", "content",
                                             "createdAt", "deletedAt"}));

  // The name is the one at the time of writing; the identity may be locked.
  ASSERT_TRUE(identity_->update_display_name("Alicia"));
  identity_->lock();
  auto second = ok("add_comment", {{"postId", "p"}, {"content", "again"}});
  EXPECT_EQ(second["authorName"], "Alicia");
  auto listed = ok("get_comments", {{"postId", "p"}});
  ASSERT_EQ(listed.size(), 2u);
  // The first comment keeps "Alice" after the rename, so the name is stored with the comment and
  // not looked up on listing. The older comment is listed first.
  EXPECT_EQ(listed[0]["authorName"], "Alice");

  // The first delete answers true; repeating it answers false and is not an error.
  EXPECT_EQ(ok("delete_comment", {{"commentId", c["commentId"]}}), true);
  EXPECT_EQ(ok("delete_comment", {{"commentId", c["commentId"]}}), false);
  EXPECT_EQ(ok("get_comments", {{"postId", "p"}}).size(), 1u);
  // The deleted comment is left out, so "p" counts 1 and not 2. Repeated and unknown ids each get
  // their own entry.
  EXPECT_EQ(ok("get_comment_counts", {{"postIds", {"p", "none", "p"}}}),
            (Json{{{"postId", "p"}, {"count", 1}}, {{"postId", "none"}, {"count", 0}}, {{"postId", "p"}, {"count", 1}}}));
  EXPECT_EQ(ok("get_comment_counts", {{"postIds", Json::array()}}), Json::array());
  EXPECT_EQ(ok("get_comments", {{"postId", "none"}}), Json::array());
}

// The checks run in a fixed order: the content, then the identity, then the post or the comment.
// The calls before create_identity depend on that order.
TEST_F(CommentsCommandsTest, refusals_name_their_cause_and_store_nothing) {
  // An empty comment is reported before the identity is looked at.
  EXPECT_EQ(error_of("add_comment", {{"postId", "p"}, {"content", " \t\n\u2028"}}),
            "VALIDATION_ERROR: Validation error: Comment content cannot be empty");
  // Comments report a missing identity as NOT_FOUND, where likes answer IDENTITY_NOT_FOUND.
  EXPECT_EQ(error_of("add_comment", {{"postId", "p"}, {"content", "x"}}), "NOT_FOUND: Not found: No identity found");
  EXPECT_EQ(error_of("delete_comment", {{"commentId", "c"}}), "NOT_FOUND: Not found: No identity found");
  create_identity();
  add_remote_post(*db_, "p", "peer-b", 10);
  EXPECT_EQ(error_of("add_comment", {{"postId", "nope"}, {"content", "x"}}),
            "DATABASE_ERROR: Database error: FOREIGN KEY constraint failed");
  // The limit applies after trimming: 262,145 letters are refused, while 262,144 letters between
  // two spaces pass, although the raw text is 262,146 characters long.
  EXPECT_EQ(error_of("add_comment", {{"postId", "p"}, {"content", " " + std::string(262'145, 'a') + " "}}),
            "VALIDATION_ERROR: Validation error: Comment is too long");
  EXPECT_TRUE(ok("add_comment", {{"postId", "p"}, {"content", " " + std::string(262'144, 'a') + " "}}).is_object());
  // A comment by another peer cannot be made through the commands, so its row is inserted
  // directly.
  db::test::exec_sql(*db_, "INSERT INTO post_comments (comment_id, post_id, author_peer_id, author_name, content, "
                           "created_at) VALUES ('theirs', 'p', 'peer-b', 'Bob', 'hey', 1)");
  EXPECT_EQ(error_of("delete_comment", {{"commentId", "theirs"}}),
            "PERMISSION_DENIED: Permission denied: You can only delete your own comments");
  EXPECT_EQ(error_of("delete_comment", {{"commentId", "unknown"}}), "NOT_FOUND: Not found: Comment not found");
  // The two rows are the comment at the size limit and "theirs"; the refused ones left nothing.
  EXPECT_EQ(count_rows(*db_, "post_comments"), 2);

  Json many = Json::array();
  for (int i = 0; i < 40'000; ++i) many.push_back(i == 7 ? "p" : "id-" + std::to_string(i));
  auto counts = ok("get_comment_counts", {{"postIds", many}});
  ASSERT_EQ(counts.size(), 40'000u);
  // The one known post stands at place 7 and must be answered there, counting comments of every
  // author.
  EXPECT_EQ(counts[7]["count"], 2);
  EXPECT_EQ(counts[8], (Json{{"postId", "id-8"}, {"count", 0}}));
}

}  // namespace
}  // namespace ostrel::commands::test

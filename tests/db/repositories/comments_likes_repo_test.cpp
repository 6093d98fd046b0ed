// Comments and likes of posts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/db/repositories/comments_repo.h"
#include "src/db/repositories/likes_repo.h"
#include "src/db/repositories/posts_repo.h"
#include "tests/db/db_test_util.h"

namespace ostrel::db {
namespace {

using test::exec_sql;
using test::query_int;

// Comments and likes both refer to a post by foreign key, so the fixture stores posts "a", "b" and
// "c" before each test. The helpers hand back the repository's result unchecked, which lets a test
// assert success or inspect the error of a refused insert.
class CommentsLikesRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = test::open_memory_db();
    ASSERT_TRUE(db_);
    for (const char* id : {"a", "b", "c"}) {
      ASSERT_TRUE(insert_post(*db_, NewPost{.post_id = id,
                                            .author_peer_id = "author",
                                            .content_type = "text",
                                            .content_text = std::nullopt,
                                            .visibility = PostVisibility::Public,
                                            .lamport_clock = 1,
                                            .created_at = 1,
                                            .signature = Bytes{1}}));
    }
  }
  DbResult<std::int64_t> comment(const std::string& id, const std::string& post, std::int64_t created_at) {
    return insert_comment(*db_, NewComment{id, post, "peer", "Name", "text " + id, created_at});
  }
  // The one-byte signature is made from the timestamp, so liking again at another time also
  // carries another signature.
  DbResult<std::int64_t> like(const std::string& post, const std::string& liker, std::int64_t ts,
                              const std::string& reaction = "like") {
    return upsert_post_like(*db_, LikeRecord{post, liker, reaction, ts, Bytes{static_cast<std::uint8_t>(ts)}});
  }
  std::shared_ptr<Database> db_;
};

TEST_F(CommentsLikesRepoTest, comments_list_oldest_first_and_soft_delete_once) {
  // Inserted out of time order (100, 50, 70), so the list can't pass by returning rows as they
  // were written.
  ASSERT_TRUE(comment("late", "a", 100));
  ASSERT_TRUE(comment("early", "a", 50));
  ASSERT_TRUE(comment("gone", "a", 70));
  ASSERT_TRUE(comment("elsewhere", "b", 60));

  EXPECT_TRUE(*soft_delete_comment(*db_, "gone"));
  // A soft-deleted comment can still be fetched by id; only the list leaves it out. The outer
  // dereference opens the result, the arrow the optional inside it.
  const auto deleted_at = (*get_comment(*db_, "gone"))->deleted_at;
  ASSERT_TRUE(deleted_at);
  // Sets a recognisable time, so a second delete that stamped the row again would show up as
  // something other than 1.
  exec_sql(*db_, "UPDATE post_comments SET deleted_at = 1 WHERE comment_id = 'gone'");
  EXPECT_FALSE(*soft_delete_comment(*db_, "gone"));
  EXPECT_EQ((*get_comment(*db_, "gone"))->deleted_at, 1);
  // A missing comment is reported as false, the same as one already deleted, and not as an error.
  EXPECT_FALSE(*soft_delete_comment(*db_, "missing"));
  EXPECT_EQ(*get_comment(*db_, "missing"), std::nullopt);

  std::vector<std::string> listed;
  for (const auto& c : *list_comments_for_post(*db_, "a")) listed.push_back(c.comment_id);
  EXPECT_EQ(listed, (std::vector<std::string>{"early", "late"}));
}

TEST_F(CommentsLikesRepoTest, comment_inserts_refuse_duplicates_and_orphans) {
  ASSERT_TRUE(comment("c1", "a", 1));
  // Comment ids are unique across all posts: reusing "c1" under post "b" fails and leaves the
  // first row on "a".
  auto dup = comment("c1", "b", 2);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(is_constraint_violation(dup.error()));
  EXPECT_EQ((*get_comment(*db_, "c1"))->post_id, "a");
  auto orphan = comment("c2", "no-such-post", 2);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().text(), "FOREIGN KEY constraint failed");
}

TEST_F(CommentsLikesRepoTest, comment_counts_follow_the_given_ids) {
  ASSERT_TRUE(comment("1", "a", 1));
  ASSERT_TRUE(comment("2", "a", 2));
  ASSERT_TRUE(comment("3", "a", 3));
  ASSERT_TRUE(*soft_delete_comment(*db_, "3"));
  using Counts = std::vector<std::pair<std::string, std::int64_t>>;
  const std::vector<std::string> ids{"a", "b", "a"};
  // One entry per given id, in the given order, with repeats kept and zero for a post without
  // comments. Post "a" has three comments, one of them soft-deleted, hence 2.
  EXPECT_EQ(*count_comments(*db_, ids), (Counts{{"a", 2}, {"b", 0}, {"a", 2}}));
  EXPECT_EQ(*count_comments(*db_, std::vector<std::string>{}), Counts{});
}

TEST_F(CommentsLikesRepoTest, repeated_like_updates_its_row_and_returns_its_id) {
  const auto first = *like("a", "me", 10);
  ASSERT_TRUE(like("b", "you", 11));  // moves the connection's last inserted row id
  const auto again = like("a", "me", 20, "love");
  ASSERT_TRUE(again);
  // An upsert that ends in an update doesn't change SQLite's last insert row id, which here still
  // belongs to the like on "b". The returned id therefore has to come from the matched row.
  EXPECT_EQ(*again, first);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM post_likes WHERE post_id = 'a'"), 1);
  EXPECT_EQ(query_int(*db_, "SELECT timestamp FROM post_likes WHERE post_id = 'a'"), 20);
  // Changing the reaction to "love" keeps the total at 1: a peer has one like per post, whatever
  // the reaction.
  EXPECT_EQ(*get_like_summary(*db_, "a", "me"), (LikeSummary{"a", 1, true}));

  auto orphan = like("no-such-post", "me", 1);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().text(), "FOREIGN KEY constraint failed");
}

TEST_F(CommentsLikesRepoTest, like_summaries_and_lists) {
  ASSERT_TRUE(like("a", "me", 10));
  ASSERT_TRUE(like("a", "you", 30, "wow"));
  ASSERT_TRUE(like("a", "them", 20));
  ASSERT_TRUE(like("c", "me", 30));
  ASSERT_TRUE(like("b", "me", 20));

  EXPECT_EQ(*get_like_summary(*db_, "a", "me"), (LikeSummary{"a", 3, true}));
  EXPECT_EQ(*get_like_summary(*db_, "a", "stranger"), (LikeSummary{"a", 3, false}));
  // An unknown post gives a zero summary, so this call can't tell a missing post from an unliked
  // one.
  EXPECT_EQ(*get_like_summary(*db_, "unknown", "me"), (LikeSummary{"unknown", 0, false}));
  // Newest like first by this peer's own timestamps: c at 30, b at 20, a at 10.
  EXPECT_EQ(*list_liked_post_ids(*db_, "me"), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_TRUE(list_liked_post_ids(*db_, "nobody")->empty());

  ASSERT_TRUE(*delete_post_like(*db_, "b", "me"));
  EXPECT_FALSE(*delete_post_like(*db_, "b", "me"));
  const std::vector<std::string> ids{"a", "b", "a"};
  // As with comment counts, results line up with the ids by position, so the repeated "a" appears
  // twice and "b", whose like was just removed, shows zero.
  EXPECT_EQ(*get_like_summaries(*db_, ids, "me"),
            (std::vector<LikeSummary>{{"a", 3, true}, {"b", 0, false}, {"a", 3, true}}));
  EXPECT_TRUE(get_like_summaries(*db_, std::vector<std::string>{}, "me")->empty());

  // An ordered_json keeps keys in the order they were added, so the exact string pins both the
  // field names and their order.
  nlohmann::ordered_json j = LikeSummary{"a", 3, true};
  EXPECT_EQ(j.dump(), R"({"post_id":"a","total_likes":3,"user_has_liked":true})");
}

}  // namespace
}  // namespace ostrel::db

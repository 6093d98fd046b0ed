// Deletions kept beyond their posts: remembered deletions of posts not held,
// and the local deletions a relay has still to answer.
#include <gtest/gtest.h>

#include "src/db/repositories/post_deletions_repo.h"
#include "src/db/repositories/posts_repo.h"
#include "tests/db/db_test_util.h"

namespace ostrel::db {
namespace {

class PostDeletionsRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = test::open_memory_db();
    ASSERT_TRUE(db_);
  }
  NewPostEvent deletion(const std::string& post_id, const std::string& author, std::int64_t clock) {
    return NewPostEvent{"deleted:" + post_id, "deleted", post_id, author, clock, 10, Bytes{1}, Bytes(64, 1)};
  }
  bool remembered(const std::string& post_id, const std::string& author, std::int64_t clock) {
    return is_remembered_deletion(*db_, post_id, author, clock).value();
  }
  std::shared_ptr<Database> db_;
};

TEST_F(PostDeletionsRepoTest, a_deletion_of_a_post_not_held_is_remembered_at_its_highest_clock) {
  EXPECT_EQ(apply_remote_deletion(*db_, 20, deletion("p", "b", 5)).value(), RemoteDeletion::Remembered);
  EXPECT_EQ(apply_remote_deletion(*db_, 20, deletion("p", "b", 3)).value(), RemoteDeletion::Remembered);
  EXPECT_TRUE(remembered("p", "b", 5));
  EXPECT_TRUE(remembered("p", "b", 1));
  EXPECT_FALSE(remembered("p", "b", 6)) << "a later version stands";
  EXPECT_FALSE(remembered("p", "c", 1)) << "another author's post of that id";
  EXPECT_EQ(test::query_int(*db_, "SELECT COUNT(*) FROM post_events"), 0);

  // A copy arriving later is refused; another author's is not.
  NewPost copy{"p", "b", "text", "t", PostVisibility::Public, 4, 1, Bytes(64, 7)};
  EXPECT_EQ(store_remote_post_version(*db_, copy).value(), RemotePostWrite::DeletedByAuthor);
  copy.author_peer_id = "c";
  EXPECT_EQ(store_remote_post_version(*db_, copy).value(), RemotePostWrite::Inserted);
  EXPECT_EQ(test::query_int(*db_, "SELECT COUNT(*) FROM posts"), 1);
  // A held post of another author or a local one is not remembered.
  EXPECT_EQ(apply_remote_deletion(*db_, 20, deletion("p", "b", 9)).value(), RemoteDeletion::NotHeld);
  EXPECT_FALSE(remembered("p", "b", 9));
}

TEST_F(PostDeletionsRepoTest, pruning_keeps_an_authors_newest) {
  for (int clock = 1; clock <= 5; ++clock) {
    ASSERT_TRUE(apply_remote_deletion(*db_, 20, deletion("p" + std::to_string(clock), "b", clock)));
  }
  ASSERT_TRUE(apply_remote_deletion(*db_, 20, deletion("q", "c", 1)));
  EXPECT_EQ(prune_remembered_deletions(*db_, "b", 3).value(), 2);
  EXPECT_EQ(prune_remembered_deletions(*db_, "b", 3).value(), 0);
  EXPECT_EQ(test::query_texts(*db_, "SELECT post_id FROM remembered_deletions ORDER BY post_id"),
            (std::vector<std::string>{"p3", "p4", "p5", "q"}));
}

TEST_F(PostDeletionsRepoTest, a_local_deletion_queues_its_relay_step_until_settled) {
  for (const char* id : {"one", "two"}) {
    ASSERT_TRUE(insert_post(*db_, NewPost{id, "me", "text", "t", PostVisibility::Public, 1, 1, Bytes(64, 7)}));
  }
  EXPECT_TRUE(soft_delete_post_with_event(*db_, 30, "two", deletion("two", "me", 2)).value());
  EXPECT_TRUE(soft_delete_post_with_event(*db_, 31, "one", deletion("one", "me", 3)).value());
  EXPECT_FALSE(soft_delete_post_with_event(*db_, 32, "one", deletion("one", "me", 4)).value());
  EXPECT_EQ(list_pending_relay_deletions(*db_, -1).value(), (std::vector<std::string>{"two", "one"}));
  const auto last = last_pending_relay_deletion(*db_).value();
  EXPECT_EQ(list_pending_relay_deletions(*db_, last - 1).value(), std::vector<std::string>{"two"});
  EXPECT_TRUE(settle_relay_deletion(*db_, "one").value());
  EXPECT_FALSE(settle_relay_deletion(*db_, "one").value());
  EXPECT_EQ(list_pending_relay_deletions(*db_, -1).value(), std::vector<std::string>{"two"});
  // A later deletion never takes the id of one settled meanwhile.
  ASSERT_TRUE(insert_post(*db_, NewPost{"three", "me", "text", "t", PostVisibility::Public, 1, 1, Bytes(64, 7)}));
  EXPECT_TRUE(soft_delete_post_with_event(*db_, 33, "three", deletion("three", "me", 5)).value());
  EXPECT_GT(last_pending_relay_deletion(*db_).value(), last);
  EXPECT_EQ(list_pending_relay_deletions(*db_, last).value(), std::vector<std::string>{"two"});
}

}  // namespace
}  // namespace ostrel::db

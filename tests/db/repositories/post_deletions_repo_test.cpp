// Deletions kept beyond their posts: remembered deletions of posts not held,
// and the local deletions a relay has still to answer.
#include <gtest/gtest.h>

#include "src/db/repositories/post_deletions_repo.h"
#include "src/db/repositories/posts_repo.h"
#include "src/db/sqlite.h"
#include "tests/db/db_test_util.h"

namespace ostrel::db {
namespace {

// Checks two stores of deletions against a memory database opened afresh for each test. The first
// keeps the author and clock of a deletion whose post is not held, so that a copy arriving later
// can be refused. The second is a queue: a post marked as sent to a relay gets an entry when it is
// deleted, and that entry is then listed, marked as handed over, released or settled. The order of
// calls matters: mark_relay_sent has to come before the deletion, since a deletion without that
// mark queues nothing.
class PostDeletionsRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = test::open_memory_db();
    ASSERT_TRUE(db_);
  }
  // The event id is built from the post id alone, so two deletions of one post made here share an
  // id and differ by clock. The 10 is the event's timestamp, apart from the time passed to the
  // repository calls.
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
  // The lower clock also answers Remembered but does not replace the 5 already kept, as the next
  // check shows.
  EXPECT_EQ(apply_remote_deletion(*db_, 20, deletion("p", "b", 3)).value(), RemoteDeletion::Remembered);
  EXPECT_TRUE(remembered("p", "b", 5));
  // A remembered clock covers versions at or below it: with 5 kept, 1 and 5 are deleted and 6 is
  // not.
  EXPECT_TRUE(remembered("p", "b", 1));
  EXPECT_FALSE(remembered("p", "b", 6)) << "a later version stands";
  EXPECT_FALSE(remembered("p", "c", 1)) << "another author's post of that id";
  // With no post to attach it to, the deletion leaves no row among the post events.
  EXPECT_EQ(test::query_int(*db_, "SELECT COUNT(*) FROM post_events"), 0);

  // A copy arriving later is refused; another author's is not.
  NewPost copy{"p", "b", "text", "t", PostVisibility::Public, 4, 1, Bytes(64, 7)};
  // The copy carries clock 4, which the remembered 5 covers.
  EXPECT_EQ(store_remote_post_version(*db_, copy).value(), RemotePostWrite::DeletedByAuthor);
  copy.author_peer_id = "c";
  EXPECT_EQ(store_remote_post_version(*db_, copy).value(), RemotePostWrite::Inserted);
  EXPECT_EQ(test::query_int(*db_, "SELECT COUNT(*) FROM posts"), 1);
  // A held post of another author or a local one is not remembered.
  EXPECT_EQ(apply_remote_deletion(*db_, 20, deletion("p", "b", 9)).value(), RemoteDeletion::NotHeld);
  // By now the post held under "p" is c's, so b's deletion at clock 9 changed nothing: had it been
  // remembered, this would be true.
  EXPECT_FALSE(remembered("p", "b", 9));
}

TEST_F(PostDeletionsRepoTest, pruning_keeps_an_authors_newest) {
  for (int clock = 1; clock <= 5; ++clock) {
    ASSERT_TRUE(apply_remote_deletion(*db_, 20, deletion("p" + std::to_string(clock), "b", clock)));
  }
  ASSERT_TRUE(apply_remote_deletion(*db_, 20, deletion("q", "c", 1)));
  // Of b's five, the three newest stay and p1 and p2 go, hence 2; a second run finds nothing over
  // the limit. The row of c is not counted against b. Clock and order of arrival rise together
  // here, so either reading of "newest" gives this result.
  EXPECT_EQ(prune_remembered_deletions(*db_, "b", 3).value(), 2);
  EXPECT_EQ(prune_remembered_deletions(*db_, "b", 3).value(), 0);
  EXPECT_EQ(test::query_texts(*db_, "SELECT post_id FROM remembered_deletions ORDER BY post_id"),
            (std::vector<std::string>{"p3", "p4", "p5", "q"}));
}

TEST_F(PostDeletionsRepoTest, only_posts_that_went_to_a_relay_queue_a_relay_deletion_until_settled) {
  for (const char* id : {"one", "two", "three"}) {
    ASSERT_TRUE(insert_post(*db_, NewPost{id, "me", "text", "t", PostVisibility::Public, 1, 1, Bytes(64, 7)}));
  }
  ASSERT_TRUE(insert_post(*db_, NewPost{"hidden", "me", "text", "t", PostVisibility::Contacts, 1, 1, Bytes(64, 7)}));
  ASSERT_TRUE(insert_post_copy(*db_, NewPost{"theirs", "b", "text", "t", PostVisibility::Public, 1, 1, Bytes(64, 7)}));
  // Only own public posts that stand may go.
  EXPECT_TRUE(mark_relay_sent(*db_, "one").value());
  EXPECT_TRUE(mark_relay_sent(*db_, "two").value());
  // Marking twice is no error: the answer tells that the post may go, not that the mark is new.
  EXPECT_TRUE(mark_relay_sent(*db_, "two").value());
  // Refused in turn for being a contacts post, a copy of another author's post, and an id with no
  // post.
  EXPECT_FALSE(mark_relay_sent(*db_, "hidden").value());
  EXPECT_FALSE(mark_relay_sent(*db_, "theirs").value());
  EXPECT_FALSE(mark_relay_sent(*db_, "unknown").value());

  // "three" never went: its deletion stays here, as the contacts post's does.
  EXPECT_TRUE(soft_delete_post_with_event(*db_, 30, "two", deletion("two", "me", 2)).value());
  // "two" is deleted before "one", against the order in which they were inserted, so the lists
  // below show that the queue follows the order of deletion.
  EXPECT_TRUE(soft_delete_post_with_event(*db_, 31, "one", deletion("one", "me", 3)).value());
  // A second deletion is refused even at a higher clock, and it adds no second entry to the queue.
  EXPECT_FALSE(soft_delete_post_with_event(*db_, 32, "one", deletion("one", "me", 4)).value());
  EXPECT_TRUE(soft_delete_post_with_event(*db_, 33, "three", deletion("three", "me", 5)).value());
  EXPECT_TRUE(soft_delete_post_with_event(*db_, 34, "hidden", deletion("hidden", "me", 6)).value());
  EXPECT_FALSE(mark_relay_sent(*db_, "one").value()) << "a deleted post goes no more";
  auto ids = [](const std::vector<PendingRelayDeletion>& page) {
    std::vector<std::string> out;
    for (const auto& d : page) out.push_back(d.post_id);
    return out;
  };
  // An up_to of -1 sets no upper bound, and entries not yet handed over are due whatever
  // sent_before says.
  const RelayDeletionPage all{.after = 0, .up_to = -1, .sent_before = 100, .limit = 100};
  EXPECT_EQ(ids(list_due_relay_deletions(*db_, all).value()), (std::vector<std::string>{"two", "one"}));
  const auto last = last_pending_relay_deletion(*db_).value();
  auto page = all;
  // "one" was queued last and holds the highest id, so a bound one below it leaves "two" alone.
  page.up_to = last - 1;
  EXPECT_EQ(ids(list_due_relay_deletions(*db_, page).value()), std::vector<std::string>{"two"});

  // Handed to the network: not due again until its time has passed or it is released.
  ASSERT_TRUE(mark_relay_deletion_sent(*db_, "two", 200));
  EXPECT_EQ(ids(list_due_relay_deletions(*db_, all).value()), std::vector<std::string>{"one"});
  page = all;
  // The mark is 200 and the bound is 200: equal counts as due, while the bound of 100 above held
  // it back.
  page.sent_before = 200;
  EXPECT_EQ(ids(list_due_relay_deletions(*db_, page).value()), (std::vector<std::string>{"two", "one"}));
  // Releasing drops the mark, so "two" is due under the bound of 100 again, and it keeps its place
  // ahead of "one".
  ASSERT_TRUE(release_relay_deletion(*db_, "two"));
  EXPECT_EQ(ids(list_due_relay_deletions(*db_, all).value()), (std::vector<std::string>{"two", "one"}));
  ASSERT_TRUE(mark_relay_deletion_sent(*db_, "one", 200));
  ASSERT_TRUE(mark_relay_deletion_sent(*db_, "two", 200));
  // Releases both entries in one call, with no post named.
  ASSERT_TRUE(release_relay_deletions(*db_));
  EXPECT_EQ(list_due_relay_deletions(*db_, all).value().size(), 2u);

  // True when an entry was removed, false when none was left, so an answer that comes twice does
  // no harm.
  EXPECT_TRUE(settle_relay_deletion(*db_, "one").value());
  EXPECT_FALSE(settle_relay_deletion(*db_, "one").value());
  EXPECT_EQ(ids(list_due_relay_deletions(*db_, all).value()), std::vector<std::string>{"two"});
  // A later deletion never takes the id of one settled meanwhile.
  ASSERT_TRUE(insert_post(*db_, NewPost{"four", "me", "text", "t", PostVisibility::Public, 1, 1, Bytes(64, 7)}));
  ASSERT_TRUE(mark_relay_sent(*db_, "four").value());
  EXPECT_TRUE(soft_delete_post_with_event(*db_, 35, "four", deletion("four", "me", 7)).value());
  // "one" held the id in last and is gone. If the next id were the highest remaining plus one,
  // "four" could take that same id and slip into a walk bounded by last.
  EXPECT_GT(last_pending_relay_deletion(*db_).value(), last);
  page = all;
  page.up_to = last;
  EXPECT_EQ(ids(list_due_relay_deletions(*db_, page).value()), std::vector<std::string>{"two"});
}

TEST_F(PostDeletionsRepoTest, pending_relay_deletions_are_read_in_pages_and_bounded) {
  // Five more than the queue may hold, so five entries have to give way.
  const std::int64_t total = kMaxPendingRelayDeletions + 5;
  {
    // One transaction covers all the inserts, and the block ends it and the connection guard
    // before the reads that follow.
    auto guard = db_->conn();
    auto tx = Transaction::begin(*guard);
    ASSERT_TRUE(tx);
    for (std::int64_t i = 0; i < total; ++i) {
      const std::string id = "p" + std::to_string(i);
      // The sent mark is written directly, without a post. Queueing takes it away again, which is
      // why relay_sent_posts is empty afterwards, for the five entries dropped as well.
      ASSERT_TRUE(execute(*guard, "INSERT INTO relay_sent_posts (post_id) VALUES (?)", id));
      ASSERT_TRUE(queue_relay_deletion_on(*guard, id, i));
    }
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(test::query_int(*db_, "SELECT COUNT(*) FROM relay_deletions_pending"), kMaxPendingRelayDeletions);
  EXPECT_EQ(test::query_int(*db_, "SELECT COUNT(*) FROM relay_sent_posts"), 0);
  // The oldest went; pages follow one another without a gap or a repeat.
  RelayDeletionPage page{.after = 0, .up_to = -1, .sent_before = 0, .limit = 3000};
  std::int64_t read = 0;
  std::string first;
  // The cursor is the id of the last row read and is exclusive. If it were inclusive, the last row
  // would come back each time and the loop would not reach an empty page.
  for (;;) {
    auto rows = list_due_relay_deletions(*db_, page).value();
    if (rows.empty()) break;
    ASSERT_LE(rows.size(), 3000u);
    if (first.empty()) first = rows.front().post_id;
    read += static_cast<std::int64_t>(rows.size());
    page.after = rows.back().id;
  }
  EXPECT_EQ(read, kMaxPendingRelayDeletions);
  // p0 to p4 made room for the five newest entries, so reading starts at p5.
  EXPECT_EQ(first, "p5");
}

}  // namespace
}  // namespace ostrel::db

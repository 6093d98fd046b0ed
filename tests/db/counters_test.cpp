// Lamport clocks, send counters, received nonces and sync cursors.
#include <gtest/gtest.h>

#include "src/db/connection.h"
#include "tests/db/db_test_util.h"

namespace ostrel::db {
namespace {

using test::exec_sql;
using test::query_int;

// Each test gets its own empty, fully migrated database, so counters never carry over from one
// test to another.
class CountersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = test::open_memory_db();
    // A fatal failure here makes the framework skip the test body, so the tests use db_ without
    // checking it.
    ASSERT_TRUE(db_);
  }
  std::shared_ptr<Database> db_;
};

TEST_F(CountersTest, lamport_clock_counts_per_author_and_follows_observations) {
  EXPECT_EQ(*db_->next_lamport_clock("a"), 1);
  EXPECT_EQ(*db_->next_lamport_clock("a"), 2);
  EXPECT_EQ(*db_->next_lamport_clock("a"), 3);
  EXPECT_EQ(query_int(*db_, "SELECT current_value FROM lamport_clocks WHERE author_peer_id = 'a'"), 3);
  EXPECT_EQ(*db_->next_lamport_clock("b"), 1);

  ASSERT_TRUE(db_->observe_lamport_clock("c", 10));
  EXPECT_EQ(query_int(*db_, "SELECT current_value FROM lamport_clocks WHERE author_peer_id = 'c'"), 10);
  // An observation below the stored value is accepted but ignored: 10 stays, and the next draw
  // gives 11.
  ASSERT_TRUE(db_->observe_lamport_clock("c", 7));
  EXPECT_EQ(*db_->next_lamport_clock("c"), 11);
}

TEST_F(CountersTest, an_unreadable_stored_value_fails_the_draw_and_changes_nothing) {
  // A value that is not an integer, or a negative one, never restarts the
  // sequence: that would reuse a nonce or go back in time.
  exec_sql(*db_, "INSERT INTO lamport_clocks VALUES ('junk', 'junk');"
                 "INSERT INTO lamport_clocks VALUES ('neg', -5);"
                 "INSERT INTO lamport_clocks VALUES ('blob', x'01');"
                 "INSERT INTO conversation_counters VALUES ('junk', 'junk', 0);"
                 "INSERT INTO conversation_counters VALUES ('neg', -5, 0);"
                 "INSERT INTO conversation_counters VALUES ('real', 2.5, 0);"
                 "INSERT INTO conversation_counters VALUES ('full', 9223372036854775807, 0);");
  for (const char* author : {"junk", "neg", "blob"}) {
    SCOPED_TRACE(author);
    EXPECT_FALSE(db_->next_lamport_clock(author));
  }
  // 2.5 is numeric but not an integer, and 'full' holds the largest 64-bit value, so adding one
  // would overflow.
  for (const char* conversation : {"junk", "neg", "real", "full"}) {
    SCOPED_TRACE(conversation);
    EXPECT_FALSE(db_->next_send_counter(conversation));
  }
  EXPECT_EQ(query_int(*db_, "SELECT current_value FROM lamport_clocks WHERE author_peer_id = 'neg'"), -5);
  EXPECT_EQ(query_int(*db_, "SELECT send_counter FROM conversation_counters WHERE conversation_id = 'neg'"), -5);
  // Just the 'junk' row holds text, so a count of 1 shows that the failed draw did not overwrite
  // it with a number.
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM conversation_counters WHERE typeof(send_counter) = 'text'"), 1);
  // A failed read is a failure too, not a missing row.
  exec_sql(*db_, "DROP TABLE lamport_clocks; DROP TABLE conversation_counters;");
  EXPECT_FALSE(db_->next_lamport_clock("a"));
  EXPECT_FALSE(db_->next_send_counter("c"));
}

TEST_F(CountersTest, send_counter_starts_at_one_and_keeps_the_received_high_mark) {
  EXPECT_EQ(*db_->next_send_counter("conv"), 1u);
  EXPECT_EQ(query_int(*db_, "SELECT highest_received_counter FROM conversation_counters WHERE conversation_id = 'conv'"),
            0);
  // The dereference reads the answer "is new"; testing the result alone would only show that no
  // error occurred.
  ASSERT_TRUE(*db_->record_received_nonce("conv", "peer", 9));
  EXPECT_EQ(*db_->next_send_counter("conv"), 2u);
  // Drawing a send counter must update its own column only; rewriting the whole row would reset
  // this 9 to 0.
  EXPECT_EQ(query_int(*db_, "SELECT highest_received_counter FROM conversation_counters WHERE conversation_id = 'conv'"),
            9);
}

TEST_F(CountersTest, received_nonces_detect_replays_per_conversation_and_sender) {
  struct Case {
    const char* conversation;
    const char* sender;
    std::int64_t counter;
    bool is_new;
  };
  // The order matters, since each row is judged against those before it. Four distinct triples
  // appear, which is the row count expected below; the two repeats are replays.
  const Case cases[] = {
      {"c1", "s1", 1, true},  {"c1", "s1", 1, false}, {"c1", "s2", 1, true},
      {"c2", "s1", 1, true},  {"c1", "s1", 2, true},  {"c2", "s1", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::make_tuple(c.conversation, c.sender, c.counter)));
    auto r = db_->record_received_nonce(c.conversation, c.sender, c.counter);
    // A replay is a successful call that answers false, not an error.
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, c.is_new);
  }
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM received_nonces"), 4);
  // No counters row in either conversation: nothing raised, still no row.
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM conversation_counters"), 0);
  {
    auto guard = db_->conn();
    // The last case was a replay, so this also shows that the path which stores nothing ends its
    // transaction.
    EXPECT_FALSE(guard->in_transaction());
  }
}

// A late nonce is still new although it lies below the high mark: 3 is recorded while the mark
// stays at 5, then 8 raises it.
TEST_F(CountersTest, received_counter_only_raises_the_high_mark) {
  exec_sql(*db_, "INSERT INTO conversation_counters VALUES ('c', 0, 5)");
  ASSERT_TRUE(*db_->record_received_nonce("c", "s", 3));
  EXPECT_EQ(query_int(*db_, "SELECT highest_received_counter FROM conversation_counters"), 5);
  ASSERT_TRUE(*db_->record_received_nonce("c", "s", 8));
  EXPECT_EQ(query_int(*db_, "SELECT highest_received_counter FROM conversation_counters"), 8);
}

TEST_F(CountersTest, failure_after_the_nonce_insert_removes_it_again) {
  // A trigger makes the high-mark update fail after the insert succeeded.
  exec_sql(*db_, "INSERT INTO conversation_counters VALUES ('c', 0, 0);"
                 "CREATE TRIGGER fail_raise BEFORE UPDATE ON conversation_counters "
                 "BEGIN SELECT RAISE(ABORT, 'raise refused'); END;");
  auto r = db_->record_received_nonce("c", "s", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "raise refused");
  // The insert has to be rolled back with the failed update; a nonce left behind would make a
  // retry of the same message look like a replay.
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM received_nonces"), 0);
  auto guard = db_->conn();
  EXPECT_FALSE(guard->in_transaction());
}

TEST_F(CountersTest, sync_cursor_never_moves_back_but_restamps) {
  // An unknown source gives an empty map, not an error.
  EXPECT_TRUE(db_->get_sync_cursors("never", "posts")->empty());
  ASSERT_TRUE(db_->upsert_sync_cursor("src", "posts", "author", 10));
  // Sets the stamp far into the past, so the next upsert's new time shows without waiting.
  exec_sql(*db_, "UPDATE sync_cursors SET last_sync_at = 1");
  ASSERT_TRUE(db_->upsert_sync_cursor("src", "posts", "author", 4));
  EXPECT_EQ(query_int(*db_, "SELECT highest_lamport_clock FROM sync_cursors"), 10);
  EXPECT_GT(query_int(*db_, "SELECT last_sync_at FROM sync_cursors"), 1);

  // The sync type is part of the key: this row must neither lower the posts cursor nor appear in
  // its result.
  ASSERT_TRUE(db_->upsert_sync_cursor("src", "permissions", "author", 3));
  auto posts = db_->get_sync_cursors("src", "posts");
  ASSERT_TRUE(posts);
  EXPECT_EQ(*posts, (SyncCursor{{"author", 10}}));
}

TEST_F(CountersTest, batch_of_cursors_is_all_or_nothing) {
  ASSERT_TRUE(db_->upsert_sync_cursors({{"a", 1}, {"b", 2}}, "src", "posts"));
  // An empty batch succeeds and leaves the stored cursors alone.
  ASSERT_TRUE(db_->upsert_sync_cursors({}, "src", "posts"));
  EXPECT_EQ(*db_->get_sync_cursors("src", "posts"), (SyncCursor{{"a", 1}, {"b", 2}}));

  // The third upsert of the batch fails: none of the batch remains.
  exec_sql(*db_, "CREATE TRIGGER fail_c BEFORE INSERT ON sync_cursors WHEN NEW.author_peer_id = 'c' "
                 "BEGIN SELECT RAISE(ABORT, 'cursor refused'); END;");
  // The new values for a and b are written before c is refused, so finding 1 and 2 again below
  // proves a rollback and not merely a stop at the failing entry.
  auto r = db_->upsert_sync_cursors({{"a", 5}, {"b", 6}, {"c", 7}}, "src", "posts");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cursor refused");
  EXPECT_EQ(*db_->get_sync_cursors("src", "posts"), (SyncCursor{{"a", 1}, {"b", 2}}));
  auto guard = db_->conn();
  EXPECT_FALSE(guard->in_transaction());
}

}  // namespace
}  // namespace ostrel::db

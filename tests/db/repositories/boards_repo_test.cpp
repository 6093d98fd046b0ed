// The board cache: communities, boards, board posts and cursors.
#include <gtest/gtest.h>

#include "src/db/repositories/boards_repo.h"
#include "tests/db/db_test_util.h"

namespace ostrel::db {
namespace {

using test::exec_sql;
using test::query_int;

// Gives every test a new in-memory database and helpers that fix the board to "b1" and the relay
// to "relay", so a test spells out only what it varies. The tests write through the repository
// functions and read back through the same layer, dropping to raw SQL where a count or a forced
// column value is needed.
class BoardsRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = test::open_memory_db();
    ASSERT_TRUE(db_);
  }
  // Lamport clock, author and signature stay fixed, so two calls with one id differ only in the
  // arguments passed. Tests rely on that to see which columns a repeated upsert rewrites.
  static BoardPostInput board_post(const std::string& id, std::int64_t created_at,
                                   std::optional<std::int64_t> deleted_at = std::nullopt,
                                   const std::string& text = "hello") {
    return BoardPostInput{.post_id = id,
                          .board_id = "b1",
                          .author_peer_id = "author",
                          .author_display_name = std::string("Author"),
                          .content_type = "text",
                          .content_text = text,
                          .lamport_clock = 1,
                          .created_at = created_at,
                          .deleted_at = deleted_at,
                          .signature = Bytes{1, 2}};
  }
  // Reduces a page to its post ids in the order returned, so one comparison checks filter, order
  // and limit together.
  std::vector<std::string> page(std::int64_t limit, std::optional<std::int64_t> before,
                                std::optional<std::string> before_id = std::nullopt) {
    std::vector<std::string> out;
    for (const auto& p : *list_board_posts(*db_, "b1", "relay", limit, before, before_id)) out.push_back(p.post_id);
    return out;
  }
  std::shared_ptr<Database> db_;
};

TEST_F(BoardsRepoTest, community_recording_keeps_name_and_join_time) {
  ASSERT_TRUE(upsert_relay_community(*db_, "relay", "/addr/1", std::string("Club"), 100));
  // A second recording without a name replaces the address, but "Club" and the join time 100 must
  // survive.
  ASSERT_TRUE(upsert_relay_community(*db_, "relay", "/addr/2", std::nullopt, 300));
  ASSERT_TRUE(upsert_relay_community(*db_, "older", "/addr/3", std::nullopt, 50));
  ASSERT_TRUE(upsert_relay_community(*db_, "newer", "/addr/4", std::nullopt, 200));
  auto list = *list_relay_communities(*db_);
  ASSERT_EQ(list.size(), 3u);
  // Newest join first: 200, 100, 50. Had the second recording moved the join time to 300, "relay"
  // would be at index 0.
  EXPECT_EQ(list[0].relay_peer_id, "newer");
  EXPECT_EQ(list[1], (RelayCommunityRecord{"relay", "/addr/2", "Club", 100, std::nullopt}));
  EXPECT_EQ(list[2].relay_peer_id, "older");
  ASSERT_TRUE(set_community_synced_at(*db_, "relay", 400));
  // An unknown relay counts as success, so callers can't use this result to learn whether the
  // community exists.
  ASSERT_TRUE(set_community_synced_at(*db_, "unknown", 400));
  EXPECT_EQ((*list_relay_communities(*db_))[1].last_sync_at, 400);
}

TEST_F(BoardsRepoTest, boards_need_their_community_and_sort_defaults_first) {
  const BoardInput boards[] = {{"b1", "beta", std::string("about"), false},
                               {"b2", "Alpha", std::nullopt, false},
                               {"b3", "zeta", std::nullopt, true}};
  // The boards table refers to the community, so storing boards first fails as a database error;
  // the count below shows that no board of the batch stays behind.
  auto no_community = store_relay_boards(*db_, "relay", boards);
  ASSERT_FALSE(no_community);
  EXPECT_EQ(no_community.error().kind(), ErrorKind::Database);
  EXPECT_EQ(no_community.error().text(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM boards"), 0);

  ASSERT_TRUE(record_relay_community(*db_, "relay", "/addr", std::nullopt));
  ASSERT_TRUE(store_relay_boards(*db_, "relay", boards));
  std::vector<std::string> names;
  for (const auto& b : *list_boards_for_relay(*db_, "relay")) names.push_back(b.name);
  // "zeta" leads only because its default flag is set; the other two follow by name.
  EXPECT_EQ(names, (std::vector<std::string>{"zeta", "Alpha", "beta"}));

  // Listed again without a description: the old one goes.
  ASSERT_TRUE(upsert_board(*db_, "b1", "relay", "beta", std::nullopt, false));
  EXPECT_EQ((*list_boards_for_relay(*db_, "relay"))[2].description, std::nullopt);
  EXPECT_TRUE(list_boards_for_relay(*db_, "other")->empty());
}

TEST_F(BoardsRepoTest, board_posts_page_backwards_and_follow_deletion_marks) {
  ASSERT_TRUE(record_relay_community(*db_, "relay", "/addr", std::nullopt));
  const BoardPostInput posts[] = {board_post("p300", 300), board_post("p200", 200), board_post("p100", 100)};
  ASSERT_TRUE(store_board_posts(*db_, "relay", posts));
  EXPECT_EQ(page(2, std::nullopt), (std::vector<std::string>{"p300", "p200"}));
  // The time bound is exclusive: the post made at 200 is left out of the page before 200.
  EXPECT_EQ(page(2, 200), std::vector<std::string>{"p100"});
  EXPECT_TRUE(page(2, 100).empty());
  // A negative limit means no limit.
  EXPECT_EQ(page(-1, std::nullopt).size(), 3u);

  // Seen again: only the deletion mark and cache time change.
  ASSERT_TRUE(upsert_board_post(*db_, "relay", board_post("p200", 999, std::nullopt, "changed")));
  // Index 1 is still p200. Had created_at become 999, the post would have moved to the front.
  auto p = (*list_board_posts(*db_, "b1", "relay", 10, std::nullopt))[1];
  EXPECT_EQ(p.content_text, "hello");
  EXPECT_EQ(p.created_at, 200);
  ASSERT_TRUE(upsert_board_post(*db_, "relay", board_post("p200", 200, 500)));
  EXPECT_EQ(page(10, std::nullopt), (std::vector<std::string>{"p300", "p100"}));
  // The mark is overwritten even by an absent value, so an upsert without one brings the hidden
  // post back.
  ASSERT_TRUE(upsert_board_post(*db_, "relay", board_post("p200", 200)));
  EXPECT_EQ(page(10, std::nullopt).size(), 3u);
}

TEST_F(BoardsRepoTest, board_post_tie_breaker_uses_the_post_id) {
  const BoardPostInput posts[] = {board_post("a", 100), board_post("b", 100), board_post("c", 100),
                                  board_post("old", 50)};
  // No community was recorded here, yet the posts are accepted: unlike boards, they don't depend
  // on a community row.
  ASSERT_TRUE(store_board_posts(*db_, "relay", posts));
  EXPECT_EQ(page(2, std::nullopt), (std::vector<std::string>{"c", "b"}));
  // A time bound alone skips the whole second, so "a", which the first page had no room for, is
  // never returned.
  EXPECT_EQ(page(2, 100), std::vector<std::string>{"old"});
  // With the last id seen, the page goes on inside second 100 with smaller ids, then to older
  // seconds.
  EXPECT_EQ(page(2, 100, std::string("b")), (std::vector<std::string>{"a", "old"}));
}

TEST_F(BoardsRepoTest, cursors_only_grow_and_outlive_the_community) {
  ASSERT_TRUE(record_relay_community(*db_, "relay", "/addr", std::string("Club")));
  EXPECT_EQ(*load_board_sync_cursor(*db_, "relay", "b1"), std::nullopt);

  const BoardPostInput first[] = {board_post("p500", 500), board_post("p400", 400)};
  ASSERT_TRUE(store_board_posts(*db_, "relay", first));
  EXPECT_EQ(get_board_sync_cursor(*db_, "relay", "b1"), 500);
  // A late batch whose newest post is older than the cursor must not pull it back from 500 to 450.
  const BoardPostInput second[] = {board_post("p450", 450)};
  ASSERT_TRUE(store_board_posts(*db_, "relay", second));
  EXPECT_EQ(get_board_sync_cursor(*db_, "relay", "b1"), 500);

  // Clearing the sync time first proves that the empty batch below sets it, even with no post to
  // store.
  exec_sql(*db_, "UPDATE relay_communities SET last_sync_at = NULL");
  ASSERT_TRUE(store_board_posts(*db_, "relay", std::span<const BoardPostInput>{}));
  EXPECT_GT((*list_relay_communities(*db_))[0].last_sync_at.value_or(0), 0);

  // Gives the community a board, so the zero count after the delete shows that boards go with it
  // while posts and cursor stay.
  ASSERT_TRUE(upsert_board(*db_, "b1", "relay", "General", std::nullopt, true));
  EXPECT_TRUE(*delete_relay_community(*db_, "relay"));
  EXPECT_FALSE(*delete_relay_community(*db_, "relay"));
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM boards"), 0);
  EXPECT_EQ(page(10, std::nullopt).size(), 3u);
  EXPECT_EQ(get_board_sync_cursor(*db_, "relay", "b1"), 500);

  // SQLite keeps text it can't convert in an integer column, so the row exists but holds no usable
  // number; the getter then reports no cursor.
  exec_sql(*db_, "UPDATE board_sync_cursors SET last_post_timestamp = 'junk'");
  EXPECT_EQ(get_board_sync_cursor(*db_, "relay", "b1"), std::nullopt);
}

}  // namespace
}  // namespace ostrel::db

// The community and wall-on-relay commands: the cache records with every key
// in order, paging of board posts, what leaving keeps, and the refusals that
// come before any network work.
#include "src/commands/boards/board_commands.h"
#include "src/commands/wall_sync/wall_sync_commands.h"
#include "src/services/board_service.h"
#include "src/services/contacts_service.h"
#include "tests/commands/posts_fixture.h"

namespace ostrel::commands::test {
namespace {

class BoardCommandsTest : public PostsFixture {
 protected:
  // The commands find their services in state_ by name. The board service is also kept in boards_,
  // so a test can fill the cache directly and then read it back through the commands.
  BoardCommandsTest() : boards_(std::make_shared<services::BoardService>(db_, identity_)) {
    register_board_commands(table_);
    register_wall_sync_commands(table_);
    state_.manage(boards_, {"boardService"});
    state_.manage(std::make_shared<services::ContactsService>(db_, identity_), {"contactsService"});
  }

  // Fills relay R with one known board and 60 posts, p0 to p59. Whole division puts two posts in
  // each second: p56 and p57 at 1028, p58 and p59 at 1029. The paging tests rely on these ties and
  // on p7 being the one marked deleted.
  void cache_posts() {
    ASSERT_TRUE(boards_->record_relay_community("R", "/ip4/1.2.3.4/tcp/1/p2p/R", std::nullopt));
    const std::vector<records::BoardInfo> boards = {{"b", "board", std::nullopt, true}};
    ASSERT_TRUE(boards_->store_relay_boards("R", boards));
    std::vector<db::BoardPostInput> posts;
    for (int i = 0; i < 60; ++i) {
      posts.push_back({"p" + std::to_string(i), "b", "A", std::nullopt, "text", "t", i, 1000 + i / 2,
                       i == 7 ? std::optional<std::int64_t>(5) : std::nullopt, {1}});
    }
    // Newer than every post of board b, so it would come first if a page failed to filter by
    // board.
    posts.push_back({"other-board", "c", "A", std::nullopt, "text", "t", 1, 2000, std::nullopt, {1}});
    ASSERT_TRUE(boards_->store_board_posts("R", posts));
  }

  std::shared_ptr<services::BoardService> boards_;
};

TEST_F(BoardCommandsTest, network_commands_need_the_network_before_their_arguments_are_looked_at) {
  // Several values are bad on purpose, such as an address that is none and an empty text. The
  // answer must be the same for them as for good ones, since the network is checked first.
  const std::pair<const char*, Json> cases[] = {
      {"join_community", {{"relayAddress", "not an address"}}},
      {"submit_board_post", {{"relayPeerId", "0l"}, {"boardId", "b"}, {"contentText", ""}}},
      {"delete_board_post", {{"relayPeerId", ""}, {"postId", "p"}}},
      {"sync_board", {{"relayPeerId", "x"}, {"boardId", "b"}}},
      {"sync_wall_to_relay", Json::object()},
      {"sync_feed_from_relay", Json::object()},
      {"fetch_contact_wall_from_relay", {{"authorPeerId", "a"}}},
      {"delete_wall_post_on_relay", {{"postId", "p"}}},
  };
  for (const auto& [name, args] : cases) {
    EXPECT_EQ(error_of(name, args), "NETWORK_NOT_INITIALIZED: Network not initialized: Network not initialized") << name;
  }
}

TEST_F(BoardCommandsTest, cache_records_carry_every_key_in_order) {
  // Before anything is cached the answer is an empty list, not an error.
  EXPECT_EQ(ok("get_communities"), Json::array());
  cache_posts();
  auto communities = ok("get_communities");
  ASSERT_EQ(communities.size(), 1u);
  // The lists are compared element by element, so an added, dropped or moved key fails the test.
  EXPECT_EQ(keys_of(communities[0]),
            (std::vector<std::string>{"relayPeerId", "relayAddress", "communityName", "joinedAt", "lastSyncAt"}));
  // The community was recorded without a name, and its key stays with a null.
  EXPECT_TRUE(communities[0]["communityName"].is_null());
  auto boards = ok("get_boards", {{"relayPeerId", "R"}});
  ASSERT_EQ(boards.size(), 1u);
  EXPECT_EQ(keys_of(boards[0]), (std::vector<std::string>{"boardId", "relayPeerId", "name", "description", "isDefault"}));
  EXPECT_TRUE(boards[0]["description"].is_null());
  auto posts = ok("get_board_posts", {{"relayPeerId", "R"}, {"boardId", "b"}, {"limit", 1}});
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(keys_of(posts[0]), (std::vector<std::string>{"postId", "boardId", "relayPeerId", "authorPeerId",
                                                          "authorDisplayName", "authorContactName", "contentType",
                                                          "contentText",
                                                          "lamportClock", "createdAt"}));
}

TEST_F(BoardCommandsTest, board_posts_page_newest_first_without_deleted_or_foreign_posts) {
  cache_posts();
  // Takes args by value, so the relay and board are added to a copy that belongs to this call.
  auto page = [&](Json args) {
    args["relayPeerId"] = "R";
    args["boardId"] = "b";
    return ok("get_board_posts", args);
  };
  // Without a limit a page holds 50 posts, fewer than the 59 that are visible.
  EXPECT_EQ(page(Json::object()).size(), 50u);
  // Zero is a real limit and gives nothing, while -1 below means no limit.
  EXPECT_EQ(page({{"limit", 0}}).size(), 0u);
  EXPECT_EQ(page({{"limit", -1}}).size(), 59u);  // p7 is deleted
  // A null limit falls back to the default of 50.
  EXPECT_EQ(page({{"limit", nullptr}}).size(), 50u);
  // Strictly before the time; with beforeId, the rest of that very second.
  auto before = page({{"beforeTimestamp", 1029}, {"limit", -1}});
  // Time alone skips both posts of second 1029, so the page starts with p57. A reader who had seen
  // only p59 would miss p58 this way.
  EXPECT_EQ(before.front()["createdAt"], 1028);
  // Adding the id of the last post seen keeps p58, which shares its second.
  auto tied = page({{"beforeTimestamp", 1029}, {"beforeId", "p59"}, {"limit", -1}});
  EXPECT_EQ(tied.front()["postId"], "p58");
  // Board ids belong to a relay: b under another relay is a different board and has no posts.
  EXPECT_TRUE(ok("get_board_posts", {{"relayPeerId", "other"}, {"boardId", "b"}}).empty());

  // Leaving drops the boards, not the posts.
  EXPECT_TRUE(ok("leave_community", {{"relayPeerId", "R"}}).is_null());
  // Leaving a community that was never joined succeeds too.
  EXPECT_TRUE(ok("leave_community", {{"relayPeerId", "never joined"}}).is_null());
  EXPECT_EQ(ok("get_boards", {{"relayPeerId", "R"}}), Json::array());
  EXPECT_EQ(page({{"limit", -1}}).size(), 59u);
}

TEST_F(BoardCommandsTest, bad_arguments_are_the_dispatchers_refusal) {
  // No network is running here either, yet these calls don't get the network error: argument types
  // are read before that check, and the meaning of the values only after it. The feed limit
  // refuses -1, which get_board_posts accepts, and 4294967296, one more than 32 unsigned bits can
  // hold.
  const std::pair<const char*, Json> cases[] = {
      {"get_board_posts", {{"relayPeerId", "R"}, {"boardId", "b"}, {"limit", 2.5}}},
      {"get_board_posts", {{"relayPeerId", 5}, {"boardId", "b"}}},
      {"get_boards", Json::object()},
      {"sync_feed_from_relay", {{"limit", -1}}},
      {"sync_feed_from_relay", {{"limit", 4294967296}}},
      {"fetch_contact_wall_from_relay", {{"authorPeerId", "a"}, {"limit", 1.5}}},
  };
  for (const auto& [name, args] : cases) {
    auto refused = fail(name, args);
    // A command's own error is an object with a code, so the absence of one shows that the
    // dispatcher refused the call.
    EXPECT_FALSE(refused.is_object() && refused.contains("code")) << name << " " << args.dump();
  }
}

}  // namespace
}  // namespace ostrel::commands::test

// The board service: signed board requests that a relay can verify
// with the key in the sender's peer id, and the board posts it lets into the
// cache.
#include "src/services/board_service.h"

#include <gtest/gtest.h>

#include "src/records/signed_record.h"
#include "tests/services/posts_test_util.h"
#include "tests/services/test_peer.h"

namespace ostrel::services {
namespace {

// Each test gets its own in-memory database, with an identity service and a board service both
// built on it. No identity exists until a test calls create_identity(), so the failing paths can
// be tried first.
class BoardServiceTest : public ::testing::Test {
 protected:
  BoardServiceTest()
      : db_(db::test::open_memory_db()),
        identity_(std::make_shared<IdentityService>(db_)),
        boards_(std::make_shared<BoardService>(db_, identity_)) {}

  // Fills me_ and key_, which signed_by_me() and the own-post cases depend on. It returns void
  // because ASSERT_TRUE leaves a function through a plain return.
  void create_identity() {
    auto info = identity_->create_identity(test::identity_request());
    ASSERT_TRUE(info) << info.error().debug();
    me_ = info->peer_id;
    key_ = crypto::Ed25519VerifyingKey::from_bytes(identity_->get_keys().value().public_key()).value();
  }

  // Checks a signature against a record the test rebuilds itself, so a builder that signed other
  // values than it returned would fail here. create_identity() must have run, since key_ is
  // dereferenced without a check.
  template <class Signable>
  bool signed_by_me(const Signable& s, const std::vector<std::uint8_t>& sig) {
    return records::verify_record(*key_, s, sig).value();
  }

  // The order of these members matters: they are initialised as declared, and identity_ and
  // boards_ are built from the members above them.
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<IdentityService> identity_;
  std::shared_ptr<BoardService> boards_;
  std::string me_;
  std::optional<crypto::Ed25519VerifyingKey> key_;
};

// Each check rebuilds the signable from me_ and the returned fields, which shows exactly which
// values a request's signature covers.
TEST_F(BoardServiceTest, requests_name_the_local_identity_and_sign_what_they_cover) {
  create_identity();
  auto list = boards_->create_list_boards_request().value();
  EXPECT_EQ(list.requester_peer_id, me_);
  EXPECT_TRUE(signed_by_me(records::ListBoardsSignable{me_, list.timestamp}, list.signature));

  // The signature covers the requester, the board and the timestamp. The limit and after_timestamp
  // are carried beside it and are not part of the signed record.
  auto page = boards_->create_get_board_posts_request("b1", std::nullopt, 50).value();
  EXPECT_EQ(page.after_timestamp, std::nullopt);
  EXPECT_EQ(page.limit, 50u);
  EXPECT_TRUE(signed_by_me(records::GetBoardPostsSignable{me_, "b1", page.timestamp}, page.signature));

  // An empty text stays an empty string and does not turn into an absent one. Two posts in a row
  // take neighbouring clocks, so the second is exactly one above the first.
  auto first = boards_->create_board_post_request("b1", "").value();
  auto second = boards_->create_board_post_request("b1", "two").value();
  EXPECT_EQ(first.content_text, std::optional<std::string>(""));
  EXPECT_EQ(first.content_type, "text");
  EXPECT_EQ(first.post_id.size(), 36u);
  EXPECT_NE(first.post_id, second.post_id);
  EXPECT_EQ(second.lamport_clock, first.lamport_clock + 1);
  EXPECT_TRUE(signed_by_me(records::BoardPostSignable{first.post_id, "b1", me_, "text", "", first.lamport_clock,
                                                      first.created_at},
                           first.signature));

  auto reg = boards_->create_register_peer_request().value();
  const auto pk = identity_->get_keys().value().public_key();
  EXPECT_EQ(reg.public_key, std::vector<std::uint8_t>(pk.begin(), pk.end()));
  EXPECT_TRUE(signed_by_me(records::RegisterPeerSignable{me_, reg.display_name, reg.timestamp}, reg.signature));

  // The builder signs whatever post id it is given and does not check its form.
  auto del = boards_->create_delete_board_post_request("not-a-uuid").value();
  EXPECT_TRUE(signed_by_me(records::BoardPostDeleteSignable{"not-a-uuid", me_, del.timestamp}, del.signature));
}

TEST_F(BoardServiceTest, builders_fail_without_identity_or_keys_and_a_post_still_takes_its_clock) {
  auto none = boards_->create_list_boards_request();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), AppError::identity_not_found("No identity"));
  EXPECT_FALSE(boards_->create_register_peer_request());

  create_identity();
  // Locking keeps the identity but withholds its keys, so the error below is identity_locked and
  // not the identity_not_found seen above.
  identity_->lock();
  // Reading the clock through next_lamport_clock also advances it. If this returns 1, the refused
  // post takes 2 and the last call returns 3, hence before + 2. A result of before + 1 would mean
  // that the failed build took no clock.
  auto before = db_->next_lamport_clock(me_).value();
  auto locked = boards_->create_board_post_request("b1", "x");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), AppError::identity_locked("Identity is locked"));
  EXPECT_EQ(db_->next_lamport_clock(me_).value(), before + 2);
}

// check_board_posts works on the posts alone, with no database, identity or contact list, so this
// test needs no fixture.
TEST(BoardPostCheck, only_posts_signed_by_their_author_pass) {
  test::TestPeer author;
  test::TestPeer other;
  // The post names author as its writer whoever signs it. Passing other as the signer is therefore
  // all it takes to make a forged post.
  auto signed_post = [&](const test::TestPeer& signer, std::string post_id, std::optional<std::string> text) {
    records::BoardPostInfo p{post_id, "b1", author.peer_id, "Ann", "text", text, 4, 100, std::nullopt, {}};
    p.signature = records::sign_record(signer.signing_key, records::BoardPostSignable{
                                                               p.post_id, p.board_id, p.author_peer_id,
                                                               p.content_type, p.content_text, p.lamport_clock,
                                                               p.created_at})
                      .value();
    return p;
  };
  // Changing the text after signing leaves a well-formed signature that belongs to different
  // content.
  auto altered = signed_post(author, "altered", "hello");
  altered.content_text = "HELLO";
  auto rsa_like = signed_post(author, "unknown-key", "x");
  rsa_like.author_peer_id = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";  // a SHA-256 id holds no key
  auto garbage_author = signed_post(author, "garbage", "x");
  garbage_author.author_peer_id = "not a peer id";
  auto short_sig = signed_post(author, "short", "x");
  // An Ed25519 signature has 64 bytes, so ten bytes cannot even be read as one. The post is
  // rejected like a forged one and does not fail the whole check.
  short_sig.signature.resize(10);
  // Clocks at and past 2^63 do not fit the store, however well signed; 2^63 - 1 does.
  auto clocked = [&](std::string post_id, std::uint64_t clock) {
    auto p = signed_post(author, std::move(post_id), "x");
    // The clock is part of the signed record, so the post is signed again after the change.
    // Without that, the large clocks would be rejected for their signature and the range check
    // would go untested.
    p.lamport_clock = clock;
    p.signature = records::sign_record(author.signing_key,
                                       records::BoardPostSignable{p.post_id, p.board_id, p.author_peer_id,
                                                                  p.content_type, p.content_text, p.lamport_clock,
                                                                  p.created_at})
                      .value();
    return p;
  };
  // Held as an unsigned value so that top + 1 gives 2^63 without signed overflow.
  const std::uint64_t top = static_cast<std::uint64_t>(INT64_MAX);
  auto named = signed_post(author, "good", "hello");
  named.author_display_name = std::string(5000, 'n');  // the relay's word, outside the signature
  const std::vector<records::BoardPostInfo> posts = {
      named, signed_post(author, "no-text", std::nullopt),
      signed_post(other, "forged", "hello"), altered, rsa_like, garbage_author, short_sig,
      clocked("top", top), clocked("wrapping", top + 1), clocked("max", UINT64_MAX)};
  // The ten posts split into three verified, five rejected and two out of range, each list in the
  // order of the input. One bad post does not spoil the others.
  auto checked = check_board_posts(posts);
  ASSERT_EQ(checked.verified.size(), 3u);
  EXPECT_EQ(checked.verified[0].post_id, "good");
  // The name is cut to 253 bytes plus an ellipsis, which takes three bytes in UTF-8, so the result
  // is 256 bytes long. Since the name is unsigned, shortening it does not affect verification.
  EXPECT_EQ(checked.verified[0].author_display_name, std::string(253, 'n') + "…");
  EXPECT_EQ(checked.verified[1].post_id, "no-text");
  EXPECT_EQ(checked.verified[2].lamport_clock, INT64_MAX);
  EXPECT_EQ(checked.rejected_post_ids,
            (std::vector<std::string>{"forged", "altered", "unknown-key", "garbage", "short"}));
  // These two are signed correctly, so they are reported apart from the posts whose signature or
  // author failed.
  EXPECT_EQ(checked.out_of_range_post_ids, (std::vector<std::string>{"wrapping", "max"}));
}

TEST_F(BoardServiceTest, the_cache_keeps_boards_with_their_community_and_marks_only_own_deletions) {
  create_identity();
  // The community has to be recorded first, because boards are only stored for a known one.
  ASSERT_TRUE(boards_->record_relay_community("R", "/ip4/1.2.3.4/tcp/1/p2p/R", std::nullopt));
  // Given out of order on purpose. The board flagged true comes back first and the others follow
  // by name in byte order: Zeta, general, then the long name of z's.
  const std::vector<records::BoardInfo> boards = {{"b2", "general", std::nullopt, false},
                                                  {"b1", "Zeta", "d", false},
                                                  {"b0", "main", std::nullopt, true},
                                                  {"b3", std::string(5000, 'z'), std::string(5000, 'd'), false}};
  ASSERT_TRUE(boards_->store_relay_boards("R", boards));
  auto listed = boards_->list_boards("R").value();
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].board_id, "b0");
  EXPECT_EQ(listed[1].name, "Zeta");  // upper case before lower case
  // A relay's long name and description are kept cut.
  EXPECT_EQ(listed[3].name, std::string(253, 'z') + "…");
  EXPECT_EQ(listed[3].description, std::string(253, 'd') + "…");

  // The one-byte signatures go into the cache as they are: store_board_posts does not verify, so
  // posts from a relay have to pass check_board_posts first.
  const std::vector<db::BoardPostInput> posts = {{"mine", "b0", me_, std::nullopt, "text", "a", 1, 10, {}, {1}},
                                                 {"theirs", "b0", "X", std::nullopt, "text", "b", 1, 11, {}, {1}}};
  ASSERT_TRUE(boards_->store_board_posts("R", posts));
  EXPECT_TRUE(boards_->mark_own_board_post_deleted("R", "mine").value());
  // A post by someone else gives a successful result holding false, not an error, and the post
  // stays listed.
  EXPECT_FALSE(boards_->mark_own_board_post_deleted("R", "theirs").value());
  auto left = boards_->list_board_posts("R", "b0", 50, std::nullopt, std::nullopt).value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].post_id, "theirs");

  // Leaving removes the community's boards but keeps the cached posts, so the post by X can still
  // be listed afterwards.
  ASSERT_TRUE(boards_->leave_community("R"));
  EXPECT_TRUE(boards_->list_boards("R").value().empty());
  EXPECT_EQ(boards_->list_board_posts("R", "b0", -1, std::nullopt, std::nullopt).value().size(), 1u);
  // Boards of a relay that is no community are refused by the store.
  EXPECT_FALSE(boards_->store_relay_boards("R", boards));
  // The leaving is remembered until the user joins again; a recorded probe does not forget it.
  EXPECT_TRUE(boards_->community_left("R").value());
  EXPECT_FALSE(boards_->community_left("S").value());
  ASSERT_TRUE(boards_->record_relay_community("R", "/ip4/1.2.3.4/tcp/1/p2p/R", std::nullopt));
  EXPECT_TRUE(boards_->community_left("R").value());
  ASSERT_TRUE(boards_->join_relay_community("R", "/ip4/1.2.3.4/tcp/1/p2p/R"));
  EXPECT_FALSE(boards_->community_left("R").value());
  // Leaving and joining again ends with one community entry for the relay, not two.
  EXPECT_EQ(boards_->list_communities().value().size(), 1u);
}

TEST_F(BoardServiceTest, a_page_that_fails_to_store_leaves_none_of_its_posts_or_cursors) {
  create_identity();
  ASSERT_TRUE(boards_->record_relay_community("R", "/ip4/1.2.3.4/tcp/1/p2p/R", std::nullopt));
  // The trigger makes the second of three inserts fail. By then "one" has already been inserted,
  // so an empty list below proves that the whole page was rolled back.
  ASSERT_TRUE(db_->conn()->exec("CREATE TRIGGER refuse BEFORE INSERT ON board_posts WHEN NEW.post_id = 'bad' "
                                "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  const std::vector<db::BoardPostInput> page = {{"one", "b0", "X", std::nullopt, "text", "a", 1, 10, {}, {1}},
                                                {"bad", "b0", "X", std::nullopt, "text", "b", 2, 11, {}, {1}},
                                                {"three", "b0", "X", std::nullopt, "text", "c", 3, 12, {}, {1}}};
  EXPECT_FALSE(boards_->store_board_posts("R", page));
  EXPECT_TRUE(boards_->list_board_posts("R", "b0", 50, std::nullopt, std::nullopt).value().empty());
  EXPECT_EQ(boards_->load_board_sync_cursor("R", "b0").value(), std::nullopt);
  // The community's sync time is written together with the posts, so a failed page does not look
  // like a finished sync.
  EXPECT_EQ(boards_->list_communities().value().at(0).last_sync_at, std::nullopt);

  // A later page goes in whole, with the cursor at its newest post.
  const std::vector<db::BoardPostInput> next = {page[0], page[2]};
  ASSERT_TRUE(boards_->store_board_posts("R", next));
  EXPECT_EQ(boards_->list_board_posts("R", "b0", 50, std::nullopt, std::nullopt).value().size(), 2u);
  // The cursor is the newest creation time on the page, here 12 from post "three", and not its
  // Lamport clock, which is 3.
  EXPECT_EQ(boards_->load_board_sync_cursor("R", "b0").value(), std::optional<std::int64_t>(12));
}

}  // namespace
}  // namespace ostrel::services

// The board protocol in the network service, on a service that is not
// running: relay answers reach the cache and the page as their request
// expects, probes stay silent, forged board posts stay out, and the board
// commands build their signed requests or report why not.
#include <gtest/gtest.h>

#include "src/db/repositories/boards_repo.h"
#include "src/records/signed_record.h"
#include "src/services/board_service.h"
#include "tests/p2p/p2p_test_util.h"
#include "tests/services/posts_test_util.h"
#include "tests/services/test_peer.h"

namespace ostrel::p2p {
namespace {

using test::run_test;
namespace asio = boost::asio;
namespace br = records::board_response;

// A board service on an in-memory database. The member order matters: identity is built from db,
// and boards from both, so db has to be declared first. Until create_identity runs, me is empty
// and requests that need a signature fail with "No identity".
struct BoardFixture {
  std::shared_ptr<db::Database> db = db::test::open_memory_db();
  std::shared_ptr<services::IdentityService> identity = std::make_shared<services::IdentityService>(db);
  std::shared_ptr<services::BoardService> boards = std::make_shared<services::BoardService>(db, identity);
  std::string me;

  // Keeps the new peer id so that a test can cache posts written by the local user and tell them
  // apart from those of others.
  void create_identity() { me = identity->create_identity(services::test::identity_request()).value().peer_id; }
};

// Takes what is already queued and does not wait for more, so it belongs after the on_strand call
// whose events it checks. Events taken here are gone from the receiver.
std::vector<NetworkEvent> drain(EventReceiver& events) {
  std::vector<NetworkEvent> out;
  while (auto e = events.try_receive()) out.push_back(std::move(*e));
  return out;
}

// Keeps the order, so comparing with a full list checks the sequence and also that no other event
// was sent.
std::vector<std::string> types(const std::vector<NetworkEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(event_type(e));
  return out;
}

// Signer and author are separate so that a test can forge a post: a valid one uses the same peer
// for both, a forged one is signed by one key while naming another author. The name "Ann" is not
// part of the signed fields.
records::BoardPostInfo board_post(const services::test::TestPeer& signer, const std::string& author,
                                  const std::string& post_id) {
  // Built with an empty signature first, because the signed record is made from the finished
  // fields of this same post.
  records::BoardPostInfo p{post_id, "b1", author, "Ann", "text", "hi", 2, 100, std::nullopt, {}};
  p.signature = records::sign_record(signer.signing_key,
                                     records::BoardPostSignable{p.post_id, p.board_id, p.author_peer_id,
                                                                p.content_type, p.content_text, p.lamport_clock,
                                                                p.created_at})
                    .value();
  return p;
}

// Follows one probe through both of its answers. The registration answer alone produces no event;
// the board list ends the probe, creates the community and then fills in its boards.
TEST(NetworkBoard, a_probed_relay_listing_boards_is_joined_before_its_boards_are_stored) {
  BoardFixture f;
  f.create_identity();
  asio::io_context io;
  run_test(io, [&]() -> asio::awaitable<void> {
    auto s = co_await test::make_idle_service();
    s.service->set_board_service(f.boards);
    const PeerId relay = PeerId::random();
    co_await s.on_strand([&](NetworkService& n) -> asio::awaitable<void> {
      // The second argument is a function that builds the request and may fail; this one succeeds
      // with a single byte.
      n.probe_relay_for_community(relay, [] { return Result<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0xa0}); });
      records::BoardSyncResponse answer1 = br::PeerRegistered{"me"};
      co_await n.handle_board_event(relay, std::move(answer1));
      // A probe's registration is not one the user is waiting for, so the relay must not be listed
      // among the pending ones after this answer.
      EXPECT_FALSE(n.pending_registrations().contains(relay));
      br::BoardList list;
      // Sent with b2 ahead of b1, while the cache is expected to return b1 first: the stored order
      // is not the order of arrival.
      list.boards.push_back({"b2", "talk", std::nullopt, false});
      list.boards.push_back({"b1", "General", std::nullopt, true});
      records::BoardSyncResponse list_answer = std::move(list);
      co_await n.handle_board_event(relay, std::move(list_answer));
      EXPECT_TRUE(n.community_probes().empty());
    });
    const auto events = drain(s.events);
    // The join has to be announced before the list, so that the page knows the community when its
    // boards arrive.
    EXPECT_EQ(types(events), (std::vector<std::string>{"community_auto_joined", "board_list_received"}));
    const auto joined = std::get<events::CommunityAutoJoined>(events.at(0));
    EXPECT_EQ(joined.relay_address, relay.to_base58());  // not connected: its peer id
    EXPECT_EQ(joined.board_count, 2u);
    auto boards = f.boards->list_boards(relay.to_base58()).value();
    CO_ASSERT(boards.size() == 2u);
    EXPECT_EQ(boards[0].board_id, "b1");
    // One row, found under the same address that the event carried, so the join and the board list
    // agree on how the relay is named.
    EXPECT_EQ(f.boards->list_communities().value().size(), 1u);
    co_await s.stop();
  }());
}

// Uses three relays: one that is only probed, one the user asked to join, and one with neither
// behind it. Only the probed one may fail in silence, since nobody asked for it.
TEST(NetworkBoard, refusals_and_failures_reach_the_page_except_for_a_probe) {
  BoardFixture f;
  f.create_identity();
  asio::io_context io;
  run_test(io, [&]() -> asio::awaitable<void> {
    auto s = co_await test::make_idle_service();
    s.service->set_board_service(f.boards);
    const PeerId probed = PeerId::random();
    const PeerId joined = PeerId::random();
    const PeerId other = PeerId::random();
    co_await s.on_strand([&](NetworkService& n) -> asio::awaitable<void> {
      n.probe_relay_for_community(probed, [] { return Result<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{}); });
      records::BoardSyncResponse answer2 = br::Error{"no boards here"};
      co_await n.handle_board_event(probed, std::move(answer2));
      // The error above ended the first probe, so a second one is started to cover the other way
      // to fail, where the relay gives no answer at all.
      n.probe_relay_for_community(probed, [] { return Result<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{}); });
      const std::string failure9 = "timeout";
      co_await n.handle_board_failure(probed, failure9);
      // A join the user asked for is told of its failure.
      NetworkCommand join = cmd::JoinCommunity{joined, "/ip4/127.0.0.1/tcp/9/p2p/" + joined.to_base58()};
      // Ok means the registration request was made, not that the relay accepted it. The relay is
      // now pending, and the later outcome reaches the page as an event.
      auto r = co_await n.handle_command(std::move(join));
      EXPECT_TRUE(std::holds_alternative<resp::Ok>(r));
      EXPECT_TRUE(n.pending_registrations().contains(joined));
      const std::string failure10 = "missing field `name`";
      co_await n.handle_board_failure(joined, failure10);
      records::BoardSyncResponse answer3 = br::Error{"boom"};
      co_await n.handle_board_event(other, std::move(answer3));
      // A relay's megabyte of text reaches the page cut short.
      records::BoardSyncResponse answer4 = br::Error{std::string(1 << 20, 'y')};
      co_await n.handle_board_event(other, std::move(answer4));
    });
    const auto events = drain(s.events);
    // Five problems went in and three come out: both of the probed relay's are missing, and the
    // rest keep their order.
    CO_ASSERT(types(events) ==
              (std::vector<std::string>{"board_sync_error", "board_sync_error", "board_sync_error"}));
    // The ellipsis takes three bytes in UTF-8, so the limit less 3 letters plus the ellipsis comes
    // to exactly kMaxPeerTextBytes.
    EXPECT_EQ(std::get<events::BoardSyncError>(events[2]).error, std::string(kMaxPeerTextBytes - 3, 'y') + "…");
    // A failed request gets a prefix that says the relay was not reached, whereas an error the
    // relay itself sent, such as "boom", is passed on as it is.
    EXPECT_EQ(std::get<events::BoardSyncError>(events[0]).error, "Failed to reach relay: missing field `name`");
    EXPECT_EQ(std::get<events::BoardSyncError>(events[1]).error, "boom");
    EXPECT_EQ(std::get<events::BoardSyncError>(events[1]).relay_peer_id, other.to_base58());
    co_await s.stop();
  }());
}

// One page mixes a valid post with two forgeries. The bad posts are dropped one by one and do not
// cost the page its good post.
TEST(NetworkBoard, board_posts_are_cached_only_when_their_author_signed_them) {
  BoardFixture f;
  f.create_identity();
  services::test::TestPeer author;
  services::test::TestPeer relay_key;
  asio::io_context io;
  run_test(io, [&]() -> asio::awaitable<void> {
    auto s = co_await test::make_idle_service();
    s.service->set_board_service(f.boards);
    const PeerId relay = PeerId::random();
    CO_ASSERT(f.boards->record_relay_community(relay.to_base58(), "a", std::nullopt));
    auto altered = board_post(author, author.peer_id, "altered");
    // Changed after signing: the signature still covers "hi", so it no longer matches the post.
    altered.content_text = "changed";
    auto mine = board_post(author, author.peer_id, "mine");
    co_await s.on_strand([&](NetworkService& n) -> asio::awaitable<void> {
      br::BoardPosts page;
      page.board_id = "b1";
      page.posts.push_back(board_post(author, author.peer_id, "good"));
      // The signature is genuine for relay_key, but the post names another author. It has to be
      // checked against the named author's key, or a relay could write in anyone's name.
      page.posts.push_back(board_post(relay_key, author.peer_id, "in-another-name"));
      page.posts.push_back(altered);
      records::BoardSyncResponse page_answer = std::move(page);
      co_await n.handle_board_event(relay, std::move(page_answer));
    });
    auto events = drain(s.events);
    CO_ASSERT(events.size() == 1u);
    // The count covers the posts that were kept, 1 of the 3 sent, and not the size of the relay's
    // page.
    EXPECT_EQ(std::get<events::BoardPostsReceived>(events[0]).post_count, 1u);
    auto cached = f.boards->list_board_posts(relay.to_base58(), "b1", -1, std::nullopt, std::nullopt).value();
    CO_ASSERT(cached.size() == 1u);
    EXPECT_EQ(cached[0].post_id, "good");
    co_await s.stop();
  }());
}

TEST(NetworkBoard, an_own_deletion_leaves_the_cache_and_wall_answers_are_reported) {
  BoardFixture f;
  f.create_identity();
  asio::io_context io;
  run_test(io, [&]() -> asio::awaitable<void> {
    auto s = co_await test::make_idle_service();
    s.service->set_board_service(f.boards);
    const PeerId relay = PeerId::random();
    const std::string r = relay.to_base58();
    CO_ASSERT(f.boards->record_relay_community(r, "a", std::nullopt));
    // One post by the local user and one by "X", which is not a peer id. Both go straight into the
    // cache, so the author check happens while an answer is handled and not in store_board_posts.
    const std::vector<db::BoardPostInput> posts = {{"mine", "b1", f.me, std::nullopt, "text", "a", 1, 10, {}, {1}},
                                                   {"theirs", "b1", "X", std::nullopt, "text", "b", 1, 11, {}, {1}}};
    CO_ASSERT(f.boards->store_board_posts(r, posts));
    co_await s.on_strand([&](NetworkService& n) -> asio::awaitable<void> {
      records::BoardSyncResponse answer4 = br::PostDeleted{"mine"};
      co_await n.handle_board_event(relay, std::move(answer4));
      // The relay reports this deletion just like the one before, but the post belongs to someone
      // else and must stay. Otherwise a relay's answer could remove other people's posts from the
      // cache.
      records::BoardSyncResponse answer5 = br::PostDeleted{"theirs"};
      co_await n.handle_board_event(relay, std::move(answer5));
      records::BoardSyncResponse answer6 = br::PostAccepted{"p9"};
      co_await n.handle_board_event(relay, std::move(answer6));
      // With no posts in the answer there is nothing to read the wall's author from, which is why
      // the event's author is expected to be empty.
      br::WallPosts empty_wall;
      records::BoardSyncResponse empty_wall_answer = std::move(empty_wall);
      co_await n.handle_board_event(relay, std::move(empty_wall_answer));
      records::BoardSyncResponse answer7 = br::WallPostStored{"w1"};
      co_await n.handle_board_event(relay, std::move(answer7));
      records::BoardSyncResponse answer8 = br::WallPostDeleted{"w2"};
      co_await n.handle_board_event(relay, std::move(answer8));
    });
    const auto events = drain(s.events);
    // Six answers give four events: neither of the two deletions is reported to the page.
    EXPECT_EQ(types(events), (std::vector<std::string>{"board_post_submitted", "wall_posts_received",
                                                       "wall_post_synced", "wall_post_deleted_on_relay"}));
    EXPECT_EQ(std::get<events::WallPostsReceived>(events[1]).author_peer_id, "");
    auto cached = f.boards->list_board_posts(r, "b1", -1, std::nullopt, std::nullopt).value();
    CO_ASSERT(cached.size() == 1u);
    EXPECT_EQ(cached[0].post_id, "theirs");
    co_await s.stop();
  }());
}

// Sends the same commands through successive states: no board service, no identity, an unlocked
// identity, a locked one, and one whose table is gone. Each state stops the request at a different
// step, and the reply's text shows which.
TEST(NetworkBoard, board_commands_reply_with_what_stopped_their_request) {
  BoardFixture f;  // no identity yet
  asio::io_context io;
  run_test(io, [&]() -> asio::awaitable<void> {
    // Named, not temporaries in the co_await: g++ 12 destroys those twice.
    NetworkConfig config;
    test::ServiceIdentity who{netstack::IdentityKey::generate(), f.identity};
    auto s = co_await test::make_idle_service_as(std::move(config), std::move(who));
    const PeerId relay = PeerId::random();
    co_await s.on_strand([&](NetworkService& n) -> asio::awaitable<void> {
      // Reduces a reply to one string for comparison. Any reply that is not an error reads as
      // "Ok", whatever its kind.
      auto text = [](const NetworkResponse& r) {
        auto* e = std::get_if<resp::Error>(&r);
        return e ? e->text : std::string("Ok");
      };
      const cmd::SubmitWallPost wall_post{relay, "p", "text", std::nullopt, "public", 1, 1, {}, {}};
      // Builds a fresh list for each state, because handle_command takes its command by move and
      // leaves the old list used up.
      auto wall_commands = [&] {
        return std::vector<NetworkCommand>{wall_post, cmd::GetWallPosts{relay, "a", 0, 50},
                                           cmd::DeleteWallPostOnRelay{relay, "p"}};
      };
      // The wall commands sign with the identity alone; the board commands
      // need the board service.
      NetworkCommand sync = cmd::SyncBoard{relay, "b"};
      // Must run before set_board_service below, since this reply depends on the service being
      // absent.
      EXPECT_EQ(text(co_await n.handle_command(std::move(sync))), "Board service unavailable");
      // Named: g++ 12 mishandles a temporary that a coroutine's loop runs over.
      auto unsigned_commands = wall_commands();
      for (auto& c : unsigned_commands) {
        EXPECT_EQ(text(co_await n.handle_command(std::move(c))), "No identity available");
      }
      n.set_board_service(f.boards);
      const std::string no_identity = "Identity error: No identity";
      // Each command puts its own prefix before the same cause, so the text tells which request
      // could not be built.
      struct Case {
        NetworkCommand command;
        std::string reply;
      } cases[] = {
          {cmd::JoinCommunity{relay, "/p2p/x"}, "Failed to create registration: " + no_identity},
          {cmd::ListBoards{relay}, "Failed to create list boards request: " + no_identity},
          {cmd::GetBoardPosts{relay, "b", std::nullopt, 50}, "Failed to create get board posts request: " + no_identity},
          {cmd::SyncBoard{relay, "b"}, "Failed to create sync request: " + no_identity},
          {cmd::SubmitBoardPost{relay, "b", "x"}, "Failed to create board post: " + no_identity},
          {cmd::DeleteBoardPost{relay, "p"}, "Failed to create delete request: " + no_identity},
      };
      for (auto& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(text(co_await n.handle_command(std::move(c.command))), c.reply);
      }
      // The join's community row stays although its registration failed.
      EXPECT_EQ(f.boards->list_communities().value().size(), 1u);
      f.create_identity();
      NetworkCommand submit = cmd::SubmitBoardPost{relay, "b", ""};
      // The relay is a random peer without a connection and the text is empty, yet the reply is
      // Ok: it speaks for the building of the request, not for its delivery.
      EXPECT_EQ(text(co_await n.handle_command(std::move(submit))), "Ok");
      auto signed_commands = wall_commands();
      for (auto& c : signed_commands) {
        EXPECT_EQ(text(co_await n.handle_command(std::move(c))), "Ok");
      }
      // The identity still exists but cannot sign, so the failure moves from looking up the
      // identity to the signing step, which has its own prefix for each command.
      f.identity->lock();
      const std::string locked = "Identity error: Identity is locked";
      // In the same order as wall_commands, because the loop below pairs the two by index.
      const std::string signing[] = {"Failed to sign wall post submission: ", "Failed to sign wall posts request: ",
                                     "Failed to sign wall post delete request: "};
      auto locked_commands = wall_commands();
      for (std::size_t i = 0; i < locked_commands.size(); ++i) {
        EXPECT_EQ(text(co_await n.handle_command(std::move(locked_commands[i]))), signing[i] + locked);
      }
      // An identity row that cannot be read.
      db::test::exec_sql(*f.db, "DROP TABLE local_identity");
      auto unreadable_commands = wall_commands();
      for (auto& c : unreadable_commands) {
        const std::string reply = text(co_await n.handle_command(std::move(c)));
        // Only the start is compared, since the rest comes from the database. No signing prefix
        // appears: the identity is read before anything is signed.
        EXPECT_TRUE(reply.starts_with("Identity error: ")) << reply;
      }
    });
    co_await s.stop();
  }());
}

}  // namespace
}  // namespace ostrel::p2p

// The content protocol between two network services on loopback, each with
// the content-sync service of its own installation: A pulls B's wall page by
// page through sync_feed, and takes over B's edits.
#include <gtest/gtest.h>

#include "src/db/repositories/posts_repo.h"
#include "src/services/contacts_service.h"
#include "src/services/content_sync_service.h"
#include "src/services/posts_service.h"
#include "tests/db/db_test_util.h"
#include "tests/p2p/p2p_test_util.h"
#include "tests/services/messaging_fixture.h"

namespace ostrel::p2p {
namespace {

using services::test::Party;
using test::loopback_address;
namespace asio = boost::asio;

// One user's side of the exchange. Both services work on the party's own database and identity, so
// two installations share nothing but the network.
struct Installation {
  Party party;
  std::shared_ptr<services::PostsService> posts;
  std::shared_ptr<services::ContentSyncService> sync;
};

Installation make_installation(const std::string& name) {
  // The services start out null because they are built from the database and identity of the
  // party, which has to exist first.
  Installation i{services::test::make_party(name), nullptr, nullptr};
  i.posts = std::make_shared<services::PostsService>(i.party.db, i.party.identity);
  i.sync = std::make_shared<services::ContentSyncService>(
      i.party.db, i.party.identity, std::make_shared<services::ContactsService>(i.party.db, i.party.identity),
      std::make_shared<services::PermissionsService>(i.party.db, i.party.identity));
  return i;
}

// Starts a network service under the identity of the installation. The node key comes from that
// identity's seed, so the peer id on the network is the one that contacts and grants refer to.
asio::awaitable<test::RunningService> start_as(Installation& i) {
  auto keys = i.party.identity->get_keys().value();
  test::ServiceIdentity who{keypair_from_secret(keys.ed25519_seed()).value(), i.party.identity};
  // Holds its own share of the sync service, so the function does not depend on the reference to
  // the installation.
  std::function<void(NetworkService&)> prepare = [s = i.sync](NetworkService& n) { n.set_content_sync_service(s); };
  NetworkConfig config;
  auto running = co_await test::start_service_as(std::move(config), std::move(who), std::move(prepare));
  co_return running;
}

// Each comparison adds 0 or 1. The events stay in the list, so the count is a running total since
// the start and not the number since the last check.
std::size_t count_fetched(const test::RunningService& s) {
  std::size_t n = 0;
  for (const auto& e : *s.events) n += std::holds_alternative<events::ContentFetched>(e);
  return n;
}

asio::awaitable<void> wait_fetched(test::RunningService& s, std::size_t n) {
  // Polls for up to 2000 times 10 ms, about 20 seconds. The loop also ends when there are more
  // than n, and the exact comparison then catches a post that was fetched twice.
  for (int i = 0; i < 2000 && count_fetched(s) < n; ++i) co_await test::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(count_fetched(s), n);
}

// A dials B and waits until it is connected.
asio::awaitable<void> dial_until_listed(test::RunningService& a, test::RunningService& b) {
  const Multiaddr b_address = co_await loopback_address(b);
  std::vector<Multiaddr> addresses{b_address};
  // A successful dial command does not mean that the peer is connected yet, hence the polling
  // below. Any listed peer ends it, which is enough while A dials nobody else.
  EXPECT_TRUE(co_await a.handle.dial_peer(b.peer, std::move(addresses)));
  for (int i = 0; i < 500; ++i) {
    if (!(co_await a.handle.get_connected_peers()).value().empty()) break;
    co_await test::sleep_for(std::chrono::milliseconds(10));
  }
}

// B's wall, readable by A.
void befriend(Installation& a, Installation& b) {
  // Both sides hold each other as contacts, but the read grant goes one way: A may read B's wall
  // and gets no such right in return.
  services::test::add_contact(a.party, b.party);
  services::test::add_contact(b.party, a.party);
  services::test::grant(b.party, a.party, "wall_read");
}

asio::awaitable<void> pull_pages_and_edits(Installation& ia, Installation& ib, std::vector<std::string> ids) {
  auto a = co_await start_as(ia);
  auto b = co_await start_as(ib);
  co_await dial_until_listed(a, b);

  // Pages of two: 2 + 2 + 1 posts, the cursor rising with each settled page.
  const std::vector<std::size_t> pages{2, 4, 5};
  for (std::size_t fetched : pages) {
    EXPECT_TRUE(co_await a.handle.sync_feed(2));
    co_await wait_fetched(a, fetched);
  }
  auto manifest = co_await a.wait_event([](const NetworkEvent& e) {
    auto* m = std::get_if<events::ContentManifestReceived>(&e);
    // Matches a full page with more behind it; the last page holds a single post and cannot match.
    return m && m->post_count == 2 && m->has_more;
  });
  EXPECT_TRUE(manifest);
  // The cursor can be saved a little after the last fetch event, so it is polled too. A source
  // without an entry reads as 0 through the map's operator, which keeps the loop going.
  for (int i = 0; i < 500 && ia.sync->load_sync_cursor(b.peer.to_base58()).value()[b.peer.to_base58()] < 5; ++i)
    co_await test::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ia.sync->load_sync_cursor(b.peer.to_base58()).value()[b.peer.to_base58()], 5u);
  for (const auto& id : ids) {
    auto held = db::get_post(*ia.party.db, id).value();
    // The signatures have to be equal, not merely present: A stores what B signed and does not
    // sign again.
    EXPECT_TRUE(held && held->signature == db::get_post(*ib.party.db, id).value()->signature) << id;
  }

  // An edit comes with the next sync.
  EXPECT_TRUE(ib.posts->update_post(ids[2], "edited"));
  EXPECT_TRUE(co_await a.handle.sync_feed(50));
  // The edit counts as one more fetch, 5 + 1. Posts that A already holds unchanged are not fetched
  // again although the limit of 50 has room for them.
  co_await wait_fetched(a, 6);
  EXPECT_EQ(db::get_post(*ia.party.db, ids[2]).value()->content_text, "edited");

  // A fetch of a post B does not hold is refused there and only logged here.
  EXPECT_TRUE(co_await a.handle.request_content_fetch(b.peer, "unknown", true));
  // A is stopped and waited for first, so its list of events is complete before the last loop
  // searches it for sync errors.
  EXPECT_TRUE(co_await a.handle.shutdown());
  co_await a.wait_ended();
  EXPECT_TRUE(co_await b.handle.shutdown());
  co_await b.wait_ended();
  for (const auto& e : *a.events) EXPECT_FALSE(std::holds_alternative<events::ContentSyncError>(e));
}

TEST(NetworkContent, a_contact_pulls_a_wall_page_by_page_and_its_edits) {
  Installation a = make_installation("A");
  Installation b = make_installation("B");
  befriend(a, b);
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(b.posts->create_post("text", "p" + std::to_string(i), db::PostVisibility::Public).value().post.post_id);
  asio::io_context io;
  // The coroutine holds a and b by reference, which works because run_test finishes before they go
  // out of scope.
  test::run_test(io, pull_pages_and_edits(a, b, ids));
}

// A page of many posts: its fetch requests go out in several signed parts,
// and more answers are checked at once than run beside the event loop.
asio::awaitable<void> pull_one_large_page(Installation& ia, Installation& ib, std::size_t posts) {
  auto a = co_await start_as(ia);
  auto b = co_await start_as(ib);
  co_await dial_until_listed(a, b);
  // The limit is well above the number of posts, so a single page has to carry them all.
  EXPECT_TRUE(co_await a.handle.sync_feed(1000));
  co_await wait_fetched(a, posts);
  const std::string source = b.peer.to_base58();
  for (int i = 0; i < 500 && ia.sync->load_sync_cursor(source).value()[source] < posts; ++i)
    co_await test::sleep_for(std::chrono::milliseconds(10));
  // Each new post raised the author's clock by one, so a cursor equal to the number of posts means
  // that the page was settled up to its last post.
  EXPECT_EQ(ia.sync->load_sync_cursor(source).value()[source], posts);
  EXPECT_TRUE(co_await a.handle.shutdown());
  co_await a.wait_ended();
  EXPECT_TRUE(co_await b.handle.shutdown());
  co_await b.wait_ended();
}

TEST(NetworkContent, a_page_of_many_posts_arrives_whole) {
  Installation a = make_installation("A");
  Installation b = make_installation("B");
  befriend(a, b);
  constexpr std::size_t kPosts = 230;
  for (std::size_t i = 0; i < kPosts; ++i) ASSERT_TRUE(b.posts->create_post("text", "p", db::PostVisibility::Public));
  asio::io_context io;
  test::run_test(io, pull_one_large_page(a, b, kPosts));
  // Counts rows as well as events: a lost post would make the number smaller, and one stored twice
  // would make it larger.
  EXPECT_EQ(db::test::query_int(*a.party.db, "SELECT COUNT(*) FROM posts"), static_cast<std::int64_t>(kPosts));
}

// As start_as, with the contacts service: contacts are pulled from when they connect.
asio::awaitable<test::RunningService> start_with_contacts(Installation& i) {
  auto keys = i.party.identity->get_keys().value();
  test::ServiceIdentity who{keypair_from_secret(keys.ed25519_seed()).value(), i.party.identity};
  // Copies the party, whose database and identity are shared, and builds the contacts service from
  // it. With that service set, a new connection alone can start a pull.
  std::function<void(NetworkService&)> prepare = [s = i.sync, p = i.party](NetworkService& n) {
    n.set_content_sync_service(s);
    n.set_contacts_service(std::make_shared<services::ContactsService>(p.db, p.identity));
  };
  NetworkConfig config;
  auto running = co_await test::start_service_as(std::move(config), std::move(who), std::move(prepare));
  co_return running;
}

// Each manifest received answers one request to that peer, so the count shows how often the peer
// was asked and not just whether posts came.
std::size_t manifests_from(const test::RunningService& s, const PeerId& peer) {
  std::size_t n = 0;
  for (const auto& e : *s.events) {
    if (auto* m = std::get_if<events::ContentManifestReceived>(&e)) n += m->peer_id == peer.to_base58();
  }
  return n;
}

asio::awaitable<bool> lists(test::RunningService& a, const PeerId& peer) {
  for (const auto& p : (co_await a.handle.get_connected_peers()).value())
    if (p.peer_id == peer.to_base58()) co_return true;
  co_return false;
}

// Waits for this particular peer. A is connected to both B and C in this test, so waiting for any
// connection would end too early.
asio::awaitable<void> connect(test::RunningService& a, test::RunningService& b) {
  const Multiaddr b_address = co_await loopback_address(b);
  std::vector<Multiaddr> addresses{b_address};
  EXPECT_TRUE(co_await a.handle.dial_peer(b.peer, std::move(addresses)));
  for (int i = 0; i < 500 && !co_await lists(a, b.peer); ++i) co_await test::sleep_for(std::chrono::milliseconds(10));
}

// Waits until the peer is no longer listed, so that the next connect makes a new connection, which
// is what sets off a pull.
asio::awaitable<void> disconnect(test::RunningService& a, const PeerId& peer) {
  EXPECT_TRUE(co_await a.handle.request(cmd::DisconnectPeer{peer}));
  for (int i = 0; i < 500 && co_await lists(a, peer); ++i) co_await test::sleep_for(std::chrono::milliseconds(10));
}

asio::awaitable<void> pull_on_connection(Installation& ia, Installation& ib, Installation& ic, std::string doomed) {
  auto a = co_await start_with_contacts(ia);
  auto b = co_await start_with_contacts(ib);
  auto c = co_await start_with_contacts(ic);

  // B connects: A holds its three posts without asking, in one pull.
  co_await connect(a, b);
  co_await wait_fetched(a, 3);
  EXPECT_EQ(manifests_from(a, b.peer), 1u);
  // C would serve A, but A does not know C: neither the connection nor a sync asks it.
  co_await connect(a, c);
  // Asks for a sync by hand while both are connected. B's second manifest shows that the sync has
  // gone round, and the final count for C shows that it was passed over.
  EXPECT_TRUE(co_await a.handle.sync_feed(50));
  CO_ASSERT(co_await a.wait_event([&](const NetworkEvent& e) {
    auto* m = std::get_if<events::ContentManifestReceived>(&e);
    return m && m->peer_id == b.peer.to_base58() && manifests_from(a, b.peer) == 2;
  }));
  co_await disconnect(a, b.peer);
  co_await disconnect(a, c.peer);

  // Meanwhile B deletes one and writes one: the next connection brings both.
  EXPECT_TRUE(ib.posts->delete_post(doomed));
  EXPECT_TRUE(ib.posts->create_post("text", "new", db::PostVisibility::Contacts));
  co_await connect(a, b);
  // Four in total: the three from the first pull and the new one. The deletion arrives as an event
  // of its own and does not count as a fetch.
  co_await wait_fetched(a, 4);
  CO_ASSERT(co_await a.wait_event([&](const NetworkEvent& e) {
    auto* d = std::get_if<events::ContentDeleted>(&e);
    return d && d->post_id == doomed;
  }));
  // Three pulls in all: the first connection, the sync by hand and the second connection.
  EXPECT_EQ(manifests_from(a, b.peer), 3u);
  EXPECT_EQ(manifests_from(a, c.peer), 0u);
  // The row stays in A's database with its deletion time set; it is not removed.
  EXPECT_TRUE(db::get_post(*ia.party.db, doomed).value().value().deleted_at.has_value());
  for (auto* s : {&a, &b, &c}) {
    EXPECT_TRUE(co_await s->handle.shutdown());
    co_await s->wait_ended();
  }
}

TEST(NetworkContent, a_contact_that_connects_is_pulled_from_and_a_stranger_is_not) {
  Installation a = make_installation("A");
  Installation b = make_installation("B");
  Installation c = make_installation("C");
  befriend(a, b);
  // C knows A and lets it read; A does not know C.
  services::test::add_contact(c.party, a.party);
  // C would allow the read, so when nothing of C's arrives, the reason has to be on A's side,
  // where C is not a contact.
  services::test::grant(c.party, a.party, "wall_read");
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(b.posts->create_post("text", "b" + std::to_string(i), db::PostVisibility::Contacts).value().post.post_id);
  ASSERT_TRUE(c.posts->create_post("text", "c", db::PostVisibility::Public));
  asio::io_context io;
  // The middle one of the three posts is deleted, so posts on both sides of it must survive.
  test::run_test(io, pull_on_connection(a, b, c, ids[1]));
  EXPECT_EQ(db::test::query_int(*a.party.db, "SELECT COUNT(*) FROM posts WHERE author_peer_id = '" + c.party.peer_id + "'"), 0);
}

// Starts a service with no content sync set. All three operations have to report that instead of
// seeming to succeed.
TEST(NetworkContent, requests_without_the_service_are_refused_with_its_text) {
  asio::io_context io;
  test::run_test(io, []() -> asio::awaitable<void> {
    auto s = co_await test::start_service();
    auto other = PeerId::random();
    std::vector<Result<void>> results;
    results.push_back(co_await s.handle.sync_feed(5));
    results.push_back(co_await s.handle.request_content_fetch(other, "p", false));
    std::map<std::string, std::uint64_t> cursor;
    results.push_back(co_await s.handle.request_content_manifest(other, std::move(cursor), 5));
    for (const auto& r : results) {
      EXPECT_FALSE(r);
      if (!r) {
        // The prefix comes from the error's kind, Network, and the rest is the text of the
        // service's reply.
        EXPECT_EQ(r.error().display(), "Network error: Content sync service unavailable");
      }
    }
    EXPECT_TRUE(co_await s.handle.shutdown());
    co_await s.wait_ended();
  }());
}

}  // namespace
}  // namespace ostrel::p2p

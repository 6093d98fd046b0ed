// Which peers the network service keeps room for among its inbound
// connections, over loopback TCP with room for one: its unblocked contacts
// and the relays it was given get in past a stranger, who makes room;
// strangers and blocked contacts past the bound are closed.
#include <gtest/gtest.h>

#include "src/db/repositories/contacts_repo.h"
#include "src/services/contacts_service.h"
#include "tests/p2p/p2p_test_util.h"
#include "tests/services/messaging_fixture.h"

namespace ostrel::p2p {
namespace {

namespace asio = boost::asio;
using services::test::Party;

test::ServiceIdentity identity_of(Party& p) {
  auto keys = p.identity->get_keys().value();
  return {keypair_from_secret(keys.ed25519_seed()).value(), p.identity};
}

// Whether `peer` is among the peers `s` counts as connected.
asio::awaitable<bool> lists(const test::RunningService& s, const PeerId& peer) {
  for (const auto& p : (co_await s.handle.get_connected_peers()).value())
    if (p.peer_id == peer.to_base58()) co_return true;
  co_return false;
}

// Waits (up to 10 s) until `s` lists `peer`, or no longer does.
asio::awaitable<bool> until_listed(const test::RunningService& s, const PeerId& peer, bool listed) {
  for (int i = 0; i < 1000; ++i) {
    if (co_await lists(s, peer) == listed) co_return true;
    co_await test::sleep_for(std::chrono::milliseconds(10));
  }
  co_return false;
}

// `from` dials `to` and the dial's connection comes up on `from`'s side,
// whether or not `to` then keeps it.
asio::awaitable<void> dial(test::RunningService& from, const test::RunningService& to, const Multiaddr& address) {
  std::vector<Multiaddr> addresses{address};
  EXPECT_TRUE(co_await from.handle.dial_peer(to.peer, std::move(addresses)));
  auto up = co_await from.wait_event([&](const NetworkEvent& e) { return test::is<events::PeerConnected>(e); });
  EXPECT_TRUE(up);
}

TEST(NetworkInboundRoom, contacts_get_in_past_strangers_and_blocked_contacts_do_not) {
  Party a = services::test::make_party("A");
  Party contact = services::test::make_party("C");
  Party blocked = services::test::make_party("X");
  services::test::add_contact(a, contact);
  services::test::add_contact(a, blocked);
  ASSERT_TRUE(db::block_contact_row(*a.db, blocked.peer_id));
  asio::io_context io;
  test::run_test(io, [&]() -> asio::awaitable<void> {
    NetworkConfig one_inbound;
    one_inbound.max_inbound_connections = 1;
    std::function<void(NetworkService&)> prepare = [&](NetworkService& n) {
      n.set_contacts_service(std::make_shared<services::ContactsService>(a.db, a.identity));
    };
    // Arguments named: g++ 12 destroys temporaries of a coroutine call twice.
    auto who_a = identity_of(a);
    auto sa = co_await test::start_service_as(std::move(one_inbound), std::move(who_a), std::move(prepare));
    const Multiaddr address = co_await loopback_address(sa);

    auto first = co_await test::start_service();
    co_await dial(first, sa, address);
    EXPECT_TRUE(co_await until_listed(sa, first.peer, true));

    // Past the bound: a stranger and a blocked contact are closed once known.
    auto second = co_await test::start_service();
    std::function<void(NetworkService&)> none;
    NetworkConfig config_x;
    auto who_x = identity_of(blocked);
    auto sx = co_await test::start_service_as(std::move(config_x), std::move(who_x), none);
    for (auto* s : {&second, &sx}) {
      co_await dial(*s, sa, address);
      auto gone = co_await s->wait_event([](const NetworkEvent& e) { return test::is<events::PeerDisconnected>(e); });
      EXPECT_TRUE(gone);
      EXPECT_FALSE(co_await lists(sa, s->peer));
    }
    EXPECT_TRUE(co_await lists(sa, first.peer));

    // A contact takes the idle stranger's place.
    NetworkConfig config_c;
    auto who_c = identity_of(contact);
    auto sc = co_await test::start_service_as(std::move(config_c), std::move(who_c), none);
    co_await dial(sc, sa, address);
    EXPECT_TRUE(co_await until_listed(sa, sc.peer, true));
    EXPECT_TRUE(co_await until_listed(sa, first.peer, false));

    for (auto* s : {&sa, &first, &second, &sx, &sc}) co_await test::shut_down(*s);
  }());
}

TEST(NetworkInboundRoom, a_relay_it_was_given_gets_in_past_a_stranger) {
  asio::io_context io;
  test::run_test(io, [&]() -> asio::awaitable<void> {
    NetworkConfig one_inbound;
    one_inbound.max_inbound_connections = 1;
    auto sa = co_await test::start_service(std::move(one_inbound));
    const Multiaddr address = co_await loopback_address(sa);

    auto stranger = co_await test::start_service();
    co_await dial(stranger, sa, address);
    EXPECT_TRUE(co_await until_listed(sa, stranger.peer, true));

    // The relay is given at an address where nothing listens: it is known
    // by its peer id when it connects by itself.
    auto relay = co_await test::start_service();
    auto given = Multiaddr::from_string("/ip4/127.0.0.1/tcp/1/p2p/" + relay.peer.to_base58());
    if (!given) {
      ADD_FAILURE() << "relay address";
      co_return;
    }
    EXPECT_TRUE(co_await sa.handle.add_relay_server(std::move(*given)));
    co_await dial(relay, sa, address);
    EXPECT_TRUE(co_await until_listed(sa, relay.peer, true));
    EXPECT_TRUE(co_await until_listed(sa, stranger.peer, false));

    for (auto* s : {&sa, &stranger, &relay}) co_await test::shut_down(*s);
  }());
}

}  // namespace
}  // namespace ostrel::p2p

/*
 * Holds the behaviour to its switched-off form: it can be created and added to a swarm, yet it
 * offers no protocol, has no stream accepted and queues no events, while creating it switched on
 * fails with an error.
 */
#include "netstack/protocols/dcutr/dcutr.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/netstack/protocols/request_response/tcp_test_node.h"

namespace netstack::dcutr {
namespace {

TEST(Dcutr, switched_off_it_offers_and_reports_nothing) {
  boost::asio::io_context io;
  test::TcpNode a(io), b(io);
  auto off = Behaviour::create();
  ASSERT_TRUE(off);
  EXPECT_FALSE((*off)->enabled());
  a.swarm.add_behaviour(**off);
  test::run_test(io, {&a.swarm, &b.swarm}, [&]() -> awaitable<void> {
    b.swarm.dial(a.listen());
    co_await test::wait_until([&] { return a.swarm.is_connected(b.id()); });
    const auto offered = a.swarm.supported_protocols();
    EXPECT_EQ(std::find(offered.begin(), offered.end(), kProtocolId), offered.end());
    // The remote's attempt to speak it is refused.
    const std::vector<std::string> protocols{std::string(kProtocolId)};
    auto s = co_await b.swarm.open_stream(b.swarm.connections_to(a.id()).front(), protocols);
    EXPECT_FALSE(s);
    // Checked after the refused stream, so the attempt itself must not have queued anything
    // either.
    EXPECT_FALSE((*off)->has_events());
    EXPECT_FALSE((*off)->poll());
  });
}

TEST(Dcutr, switching_on_is_refused) {
  // The refusal comes back in the result, so a caller has to check it before using the behaviour.
  EXPECT_EQ(Behaviour::create(Config{true}).error(), netstack::Error::unsupported_protocol);
}

}  // namespace
}  // namespace netstack::dcutr

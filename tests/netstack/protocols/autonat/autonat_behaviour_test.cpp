// AutoNAT client and server over loopback TCP. Loopback is not a global
// address, so the cases that need answers switch only_global_ips off; the
// default settings are what keep loopback peers out.
#include "netstack/protocols/autonat/autonat_behaviour.h"

#include <gtest/gtest.h>

#include "netstack/core/varint.h"
#include "tests/netstack/protocols/request_response/tcp_test_node.h"

namespace netstack::autonat {
namespace {

using namespace std::chrono_literals;

// Shortens the intervals so that probes start and repeat within milliseconds. The 10s timeout
// stays below the 30s that the fixture passes to run_test.
Config fast(bool only_global_ips) {
  Config c;
  c.boot_delay = 20ms;
  c.retry_interval = 50ms;
  c.refresh_interval = 50ms;
  c.throttle_server_period = 1ms;
  c.timeout = 10s;
  c.only_global_ips = only_global_ips;
  return c;
}

// Couples a TCP test node with an AutoNAT behaviour and keeps a history of what it reports.
// drain() polls until the behaviour has nothing left and appends to events, which is not cleared,
// so a test can wait for one event and then inspect earlier ones.
struct Node : test::TcpNode {
  Node(boost::asio::io_context& io, Config config) : TcpNode(io), autonat(config) { swarm.add_behaviour(autonat); }
  void drain() override {
    while (auto e = autonat.poll()) events.push_back(std::move(*e));
  }
  template <class T>
  std::vector<T> events_of() const {
    // Returns a fresh vector, so callers must copy an element out, or iterate over the result
    // directly, rather than keep a reference into a temporary.
    return test::events_of<T>(events);
  }
  Behaviour autonat;
  std::vector<Event> events;
};

struct AutonatTest : ::testing::Test {
  // The bodies capture the test's local nodes by reference, so the coroutine has to end before the
  // test function returns.
  void run(Node& a, Node& b, std::function<awaitable<void>()> body) { test::run_test(io, {&a.swarm, &b.swarm}, body, 30s); }
  // Belongs to the fixture so that it outlives the nodes, which are locals of each test and hold
  // on to it.
  boost::asio::io_context io;
};

TEST_F(AutonatTest, dial_back_makes_us_public_and_confirms_the_address) {
  Node a(io, fast(false)), b(io, fast(false));
  run(a, b, [&]() -> awaitable<void> {
    // Listening comes before dialling so that A has an address to offer. The peer id is stripped
    // because the status, the external address list and B's response event are all compared with
    // the bare address.
    const Multiaddr a_addr = a.listen().without_peer_id();
    a.swarm.dial(b.listen());
    co_await a.wait_until([&] { return !a.events_of<StatusChanged>().empty(); });
    const auto change = a.events_of<StatusChanged>().front();
    EXPECT_EQ(change.old_status, NatStatus{Unknown{}});
    EXPECT_EQ(change.new_status, NatStatus{Public{a_addr}});
    EXPECT_EQ(a.autonat.status(), NatStatus{Public{a_addr}});
    EXPECT_EQ(a.swarm.external_addresses(), std::vector<Multiaddr>{a_addr});
    // A's status change does not show that B's own event has been drained yet, so B needs a
    // separate wait.
    co_await b.wait_until([&] { return !b.events_of<InboundProbeResponse>().empty(); });
    EXPECT_EQ(b.events_of<InboundProbeRequest>().front().peer, a.id());
    EXPECT_EQ(b.events_of<InboundProbeResponse>().front().address, a_addr);
  });
}

TEST_F(AutonatTest, failed_dial_back_makes_us_private) {
  Node a(io, fast(false)), b(io, fast(false));
  run(a, b, [&]() -> awaitable<void> {
    // A does not listen; the only address it names has nobody behind it.
    const Multiaddr nowhere = Multiaddr::from_string("/ip4/127.0.0.1/tcp/1").value();
    // With no listener, this external address gives A something to put in its request, and B's
    // dial to it fails.
    a.swarm.add_external_address(nowhere);
    a.swarm.dial(b.listen());
    co_await a.wait_until([&] { return !a.events_of<StatusChanged>().empty(); });
    EXPECT_EQ(a.events_of<StatusChanged>().front().new_status, NatStatus{Private{}});
    const auto errors = a.events_of<OutboundProbeError>();
    EXPECT_EQ(errors.front().peer, b.id());
    EXPECT_EQ(errors.front().error, Error::dial_error);
  });
}

// Only B has only_global_ips on: A is willing to ask, and B turns it down because it sees A at a
// loopback address. A refusal says nothing about reachability, so A stays Unknown and gains no
// external address.
TEST_F(AutonatTest, server_refuses_clients_seen_at_private_addresses) {
  Node a(io, fast(false)), b(io, fast(true));
  run(a, b, [&]() -> awaitable<void> {
    a.listen();
    a.swarm.dial(b.listen());
    // Probes that fire before the connection is up find no server; the one
    // asserted on is the first that reached B.
    auto asked_b = [&] {
      // Returns a copy, because the vector being searched is gone once the loop ends.
      for (const auto& e : a.events_of<OutboundProbeError>())
        if (e.peer == b.id()) return std::optional(e);
      return std::optional<OutboundProbeError>();
    };
    co_await a.wait_until([&] { return asked_b().has_value(); });
    EXPECT_EQ(asked_b()->error, Error::dial_refused);
    for (const auto& e : a.events_of<OutboundProbeError>()) {
      // An error without a peer means the probe never got as far as choosing a server, so
      // no_server is the one acceptable reason.
      if (!e.peer) {
        EXPECT_EQ(e.error, Error::no_server);
      }
    }
    co_await b.wait_until([&] { return !b.events_of<InboundProbeError>().empty(); });
    EXPECT_EQ(b.events_of<InboundProbeError>().front().error, Error::dial_refused);
    // The refusal comes before the request is reported: B emits an error event but no request
    // event.
    EXPECT_TRUE(b.events_of<InboundProbeRequest>().empty());
    EXPECT_EQ(a.autonat.status(), NatStatus{Unknown{}});
    EXPECT_TRUE(a.swarm.external_addresses().empty());
  });
}

// The reverse of the previous test: here A is the strict side, so it must not pick B even though B
// would answer.
TEST_F(AutonatTest, client_asks_no_peer_seen_at_a_private_address) {
  Node a(io, fast(true)), b(io, fast(false));
  run(a, b, [&]() -> awaitable<void> {
    a.listen();
    a.swarm.dial(b.listen());
    // The first probe may fire before the connection is up, when no_server would prove nothing
    // about filtering. Waiting for a second error gives the connection time to come up.
    co_await a.wait_until([&] { return a.events_of<OutboundProbeError>().size() >= 2; });
    for (const auto& e : a.events_of<OutboundProbeError>()) {
      EXPECT_FALSE(e.peer);
      EXPECT_EQ(e.error, Error::no_server);
    }
    EXPECT_TRUE(a.events_of<OutboundProbeRequest>().empty());
    EXPECT_EQ(a.autonat.status(), NatStatus{Unknown{}});
  });
}

TEST_F(AutonatTest, hostile_requests_get_bad_request) {
  Config quiet = fast(false);
  // An hour is far beyond the 30s run, so the handwritten streams below are the only requests B
  // receives.
  quiet.boot_delay = 1h;  // no probes of A's own
  Node a(io, quiet), b(io, quiet);
  run(a, b, [&]() -> awaitable<void> {
    a.swarm.dial(b.listen());
    co_await test::wait_until([&] { return !a.swarm.connections_to(b.id()).empty(); });
    const ConnectionId conn = a.swarm.connections_to(b.id()).front();
    Bytes huge;
    // Only the length prefix is sent, with no body after it, so B has to refuse on the announced
    // length instead of waiting for the bytes.
    append_varint(huge, kMaxMessageSize + 1);
    Bytes mismatch;
    append_varint(mismatch, 0);
    // The body is a well-formed request with a usable address; its random peer id, which is not
    // A's, is the one thing wrong with it.
    const Bytes body = encode(DialRequest{PeerId::random(), {Multiaddr::from_string("/ip4/127.0.0.1/tcp/1").value()}});
    mismatch.clear();
    append_varint(mismatch, body.size());
    mismatch.insert(mismatch.end(), body.begin(), body.end());
    // The garbage case is correctly framed: the prefix 3 matches the three 0xff bytes that follow,
    // so it passes the length check and fails when decoded as a message.
    const struct {
      const char* name;
      Bytes bytes;
    } cases[] = {
        {"garbage", Bytes{3, 0xff, 0xff, 0xff}},
        {"length past the limit", huge},
        {"someone else's peer id", mismatch},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::vector<std::string> protocols{std::string(kProtocolId)};
      // Each case gets its own stream on the same connection, which also shows that one bad
      // request does not cost A the connection.
      auto s = co_await a.swarm.open_stream(conn, protocols, false, false);
      CO_REQUIRE(s);
      co_await (*s)->write(c.bytes);
      auto reply = co_await read_length_prefixed(**s, kMaxMessageSize);
      CO_REQUIRE(reply);
      auto r = decode_response(*reply);
      CO_REQUIRE(r);
      // B must answer with a decodable response carrying the status; merely closing the stream
      // would fail the CO_REQUIRE checks above.
      EXPECT_EQ(r->status, ResponseStatus::bad_request);
      (*s)->reset();
    }
    EXPECT_TRUE(b.events_of<InboundProbeRequest>().empty());
  });
}

}  // namespace
}  // namespace netstack::autonat

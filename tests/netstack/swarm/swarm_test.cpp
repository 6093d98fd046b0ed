#include "netstack/swarm/swarm.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "netstack/multistream/multistream.h"
#include "netstack/protocols/identify/identify.h"
#include "netstack/protocols/ping/ping.h"
#include "netstack/swarm/connection_schedule.h"
#include "tests/netstack/memory_transport.h"
#include "tests/netstack/test_util.h"

namespace netstack {
namespace {

using namespace std::chrono_literals;

struct Node {
  Node(boost::asio::io_context& io, std::shared_ptr<test::MemoryNetwork> net, SwarmConfig config = {},
       Duration ping_interval = 1h)
      : key(IdentityKey::generate()),
        swarm(io.get_executor(), key, config),
        ping(ping::Config{ping_interval, 20s}),
        identify(identify::Config{"/test/1.0.0"}) {
    swarm.add_transport(std::make_unique<test::MemoryTransport>(io.get_executor(), net, key));
    swarm.add_behaviour(ping);
    swarm.add_behaviour(identify);
  }
  PeerId id() const { return swarm.local_peer_id(); }

  // Next swarm event of type T; behaviour events are collected meanwhile.
  template <class T>
  awaitable<T> wait_for() {
    for (;;) {
      auto e = co_await swarm.next_event();
      if (auto* t = std::get_if<T>(&e)) co_return std::move(*t);
      drain();
    }
  }
  // Waits until `pred` holds for the collected identify/ping events.
  template <class Pred>
  awaitable<void> wait_until(Pred pred) {
    while (!pred()) {
      co_await swarm.next_event();
      drain();
    }
  }
  void drain() {
    while (auto e = ping.poll()) pings.push_back(std::move(*e));
    while (auto e = identify.poll()) identifies.push_back(std::move(*e));
  }

  IdentityKey key;
  Swarm swarm;
  ping::Behaviour ping;
  identify::Behaviour identify;
  std::vector<ping::Event> pings;
  std::vector<identify::Event> identifies;
};

class SwarmTest : public ::testing::Test {
 protected:
  explicit SwarmTest(Duration ping_interval = 1h) : a{io, net, {}, ping_interval}, b{io, net, {}, ping_interval} {}
  void run(std::function<awaitable<void>()> body) {
    bool finished = false;
    boost::asio::co_spawn(io, [&]() -> awaitable<void> {
      co_await body();
      co_await a.swarm.shutdown();
      co_await b.swarm.shutdown();
      finished = true;
    }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    io.run_for(10s);
    ASSERT_TRUE(finished) << "test did not finish";
  }
  Multiaddr listen(Node& n) {
    auto id = n.swarm.listen_on(test::memory_addr(0));
    EXPECT_TRUE(id);
    return n.swarm.listen_addresses().front().with_peer_id(n.id());
  }

  boost::asio::io_context io;
  std::shared_ptr<test::MemoryNetwork> net = std::make_shared<test::MemoryNetwork>();
  Node a;
  Node b;
};

TEST_F(SwarmTest, connection_reported_on_both_sides_with_ping_and_identify) {
  run([&]() -> awaitable<void> {
    const Multiaddr addr = listen(a);
    auto listen_event = co_await a.wait_for<NewListenAddr>();
    EXPECT_EQ(listen_event.address, addr.without_peer_id());
    EXPECT_TRUE(b.swarm.dial(addr));
    auto on_b = co_await b.wait_for<ConnectionEstablished>();
    auto on_a = co_await a.wait_for<ConnectionEstablished>();
    EXPECT_EQ(on_b.connection.peer, a.id());
    EXPECT_EQ(on_b.connection.role, Role::dialer);
    EXPECT_EQ(on_a.connection.peer, b.id());
    EXPECT_EQ(on_a.connection.role, Role::listener);
    EXPECT_EQ(on_b.established, 1u);
    // Ping goes out at once; identify both ways.
    co_await b.wait_until([&] { return !b.pings.empty(); });
    EXPECT_TRUE(b.pings.front().rtt) << b.pings.front().rtt.error().message();
    co_await b.wait_until([&] {
      for (auto& e : b.identifies)
        if (std::holds_alternative<identify::Received>(e)) return true;
      return false;
    });
    // Which of b's two exchanges (asking a, answering a) ends first is not fixed.
    const auto received = std::find_if(b.identifies.begin(), b.identifies.end(), [](const auto& e) {
      return std::holds_alternative<identify::Received>(e);
    });
    const auto& got = std::get<identify::Received>(*received).info;
    EXPECT_EQ(got.protocol_version, "/test/1.0.0");
    EXPECT_EQ(got.agent_version, identify::kDefaultAgentVersion);
    EXPECT_EQ(got.listen_addrs, std::vector<Multiaddr>{addr.without_peer_id()});
    EXPECT_EQ(got.observed_addr, on_a.connection.remote_address);
    for (auto p : {ping::kProtocolId, identify::kProtocolId, identify::kPushProtocolId}) {
      EXPECT_NE(std::find(got.protocols.begin(), got.protocols.end(), p), got.protocols.end()) << p;
    }
  });
}

TEST_F(SwarmTest, dial_by_peer_id_uses_identified_addresses) {
  run([&]() -> awaitable<void> {
    const Multiaddr addr = listen(a);
    b.swarm.dial(addr);
    co_await b.wait_until([&] { return !b.identifies.empty(); });
    EXPECT_TRUE(b.swarm.disconnect_peer(a.id()));
    auto closed = co_await b.wait_for<ConnectionClosed>();
    EXPECT_FALSE(closed.cause);  // local close
    EXPECT_EQ(closed.remaining, 0u);
    EXPECT_FALSE(b.swarm.is_connected(a.id()));
    EXPECT_TRUE(b.swarm.dial(a.id()));
    auto again = co_await b.wait_for<ConnectionEstablished>();
    EXPECT_EQ(again.connection.peer, a.id());
  });
}

TEST_F(SwarmTest, dial_failures) {
  run([&]() -> awaitable<void> {
    const Multiaddr addr = listen(a);
    // Refused now: our own id, an address no transport takes, a peer with
    // no known address.
    EXPECT_EQ(b.swarm.dial(b.id()).error(), Error::local_peer);
    EXPECT_EQ(b.swarm.dial(*Multiaddr::from_string("/dns4/example.com/tcp/1")).error(), Error::unsupported_address);
    EXPECT_EQ(b.swarm.dial(PeerId::random()).error(), Error::no_addresses);
    // Reported later: the listener is another peer than the one named.
    const PeerId other = PeerId::from_public_key(IdentityKey::generate().public_key());
    EXPECT_TRUE(b.swarm.dial(addr.without_peer_id().with_peer_id(other)));
    auto failed = co_await b.wait_for<OutgoingConnectionError>();
    EXPECT_EQ(failed.peer, other);
    EXPECT_EQ(failed.error, Error::peer_id_mismatch);
    EXPECT_EQ(failed.attempts.size(), 1u);
  });
}

TEST_F(SwarmTest, unsupported_protocol_is_refused) {
  run([&]() -> awaitable<void> {
    b.swarm.dial(listen(a));
    auto conn = co_await b.wait_for<ConnectionEstablished>();
    const std::vector<std::string> protocols{"/nope/1.0.0"};
    auto s = co_await b.swarm.open_stream(conn.connection.id, protocols);
    EXPECT_EQ(s.error(), Error::unsupported_protocol);
  });
}

bool identified(const std::vector<identify::Event>& events) {
  for (const auto& e : events)
    if (std::holds_alternative<identify::Received>(e)) return true;
  return false;
}

TEST_F(SwarmTest, connection_tasks_end_with_the_connection) {
  run([&]() -> awaitable<void> {
    const Multiaddr addr = listen(a);
    const std::size_t a_idle = a.swarm.task_count();
    const std::size_t b_idle = b.swarm.task_count();
    b.swarm.dial(addr);
    // Each side has pinged and identified the other once; ping waits an
    // hour and identify 300 s before the next round.
    co_await b.wait_until([&] { return !b.pings.empty() && identified(b.identifies); });
    co_await a.wait_until([&] { return !a.pings.empty() && identified(a.identifies); });
    EXPECT_GT(b.swarm.task_count(), b_idle);
    EXPECT_TRUE(b.swarm.disconnect_peer(a.id()));
    co_await b.wait_for<ConnectionClosed>();
    co_await a.wait_for<ConnectionClosed>();
    // Every task of the connection ends within the idle watchdog's second,
    // not when a loop's next round is due; those held the ping stream, and
    // with it the whole connection, for that long.
    boost::asio::steady_timer t(io);
    for (int i = 0; i < 700; ++i) {
      if (a.swarm.task_count() == a_idle && b.swarm.task_count() == b_idle) break;
      t.expires_after(10ms);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    EXPECT_EQ(a.swarm.task_count(), a_idle);
    EXPECT_EQ(b.swarm.task_count(), b_idle);
  });
}

class FrequentPingTest : public SwarmTest {
 protected:
  FrequentPingTest() : SwarmTest(20ms) {}
};

// Each ping opens a stream of its own and closes it after the echo: ping
// after ping succeeds on both sides.
TEST_F(FrequentPingTest, each_ping_runs_on_a_stream_of_its_own) {
  run([&]() -> awaitable<void> {
    b.swarm.dial(listen(a));
    const auto ok = [](const std::vector<ping::Event>& pings) {
      return pings.size() >= 4 && std::all_of(pings.begin(), pings.end(), [](const auto& p) { return bool(p.rtt); });
    };
    co_await b.wait_until([&] { return b.pings.size() >= 4 || (!b.pings.empty() && !b.pings.back().rtt); });
    co_await a.wait_until([&] { return a.pings.size() >= 4 || (!a.pings.empty() && !a.pings.back().rtt); });
    EXPECT_TRUE(ok(b.pings));
    EXPECT_TRUE(ok(a.pings));
  });
}

// Answers "/hold/1" and keeps such streams open (and so the connection).
class HoldBehaviour final : public Behaviour {
 public:
  std::vector<std::string> inbound_protocols() const override { return {"/hold/1"}; }
  bool keeps_connection_alive() const override { return true; }
  void on_inbound_stream(const ConnectionInfo&, StreamPtr s) override { held = std::move(s); }
  StreamPtr held;
};

TEST(SwarmIdle, idle_connection_closes_unless_a_stream_keeps_it) {
  boost::asio::io_context io;
  auto net = std::make_shared<test::MemoryNetwork>();
  SwarmConfig config;
  config.idle_connection_timeout = 200ms;
  // Outlives the swarms: a swarm that was not shut down detaches its behaviours.
  HoldBehaviour hold;
  Node a{io, net, config}, b{io, net, config};
  a.swarm.add_behaviour(hold);
  bool finished = false;
  boost::asio::co_spawn(io, [&]() -> awaitable<void> {
    a.swarm.listen_on(test::memory_addr(0));
    b.swarm.dial(a.swarm.listen_addresses().front());
    auto conn = co_await b.wait_for<ConnectionEstablished>();
    // A keep-alive stream on each side (ping's are not) holds the connection open.
    const std::vector<std::string> protocols{"/hold/1"};
    auto held = co_await b.swarm.open_stream(conn.connection.id, protocols, true);
    EXPECT_TRUE(held);
    // a holds the stream once its side is negotiated; dropped before that, a
    // would take it up afterwards and keep the connection for good.
    while (!hold.held) {
      boost::asio::steady_timer step(io, 5ms);
      co_await step.async_wait(boost::asio::use_awaitable);
    }
    boost::asio::steady_timer t(io, 500ms);
    co_await t.async_wait(boost::asio::use_awaitable);
    EXPECT_TRUE(b.swarm.is_connected(a.id()));
    held->reset();
    hold.held.reset();
    auto closed = co_await b.wait_for<ConnectionClosed>();
    EXPECT_EQ(closed.connection.id, conn.connection.id);
    co_await a.swarm.shutdown();
    co_await b.swarm.shutdown();
    finished = true;
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run_for(10s);
  EXPECT_TRUE(finished);
}

// A swarm that holds "/hold/1" streams, and the transport of a bare peer on
// the same memory network, which speaks to it without a swarm of its own.
struct SwarmAndBarePeer {
  explicit SwarmAndBarePeer(const SwarmConfig& config)
      : swarm(io.get_executor(), key, config), bare(io.get_executor(), net, bare_key) {
    swarm.add_transport(std::make_unique<test::MemoryTransport>(io.get_executor(), net, key));
    swarm.add_behaviour(hold);
  }
  PeerId bare_id() const { return PeerId::from_public_key(bare_key.public_key()); }

  boost::asio::io_context io;
  std::shared_ptr<test::MemoryNetwork> net = std::make_shared<test::MemoryNetwork>();
  HoldBehaviour hold;  // outlives the swarm
  IdentityKey key = IdentityKey::generate(), bare_key = IdentityKey::generate();
  Swarm swarm;
  test::MemoryTransport bare;
};

// A stream still choosing its protocol past the idle time-out keeps its
// connection: it may turn out to be one that holds the connection open. The
// far side is a bare connection that takes 400 ms (twice the time-out) over
// its part of the negotiation; "/hold/1" then holds the connection.
TEST(SwarmIdle, a_stream_negotiating_past_the_idle_timeout_keeps_its_connection) {
  struct Case {
    const char* name;
    bool swarm_dials;  // the swarm opens the slow stream (else the bare side does)
  };
  for (const Case& c : {Case{"our stream, their slow answer", true}, Case{"their slow proposal", false}}) {
    SCOPED_TRACE(c.name);
    SwarmConfig config;
    config.idle_connection_timeout = 200ms;
    SwarmAndBarePeer t(config);
    auto& io = t.io;
    auto& hold = t.hold;
    auto& swarm = t.swarm;
    auto& bare = t.bare;
    const auto bare_id = t.bare_id();
    const std::vector<std::string> protocols{"/hold/1"};
    bool finished = false;
    boost::asio::co_spawn(io, [&]() -> awaitable<void> {
      MuxedConnectionPtr conn;
      StreamPtr ours;
      Result<StreamPtr> theirs = Error::connection_closed;
      const auto pause = [&](Duration d) -> awaitable<void> {
        boost::asio::steady_timer t(io, d);
        co_await t.async_wait(boost::asio::use_awaitable);
      };
      if (c.swarm_dials) {
        auto listener = bare.listen(test::memory_addr(0));
        EXPECT_TRUE(listener);
        swarm.dial(DialOptions{bare_id, {(*listener)->local_address().with_peer_id(bare_id)}, false});
        auto accepted = co_await (*listener)->accept();
        EXPECT_TRUE(accepted);
        conn = std::move(*accepted);
        ConnectionId id{};
        for (;;) {
          auto e = co_await swarm.next_event();
          if (auto* up = std::get_if<ConnectionEstablished>(&e)) {
            id = up->connection.id;
            break;
          }
        }
        boost::asio::co_spawn(io, [&]() -> awaitable<void> {
          auto s = co_await conn->accept_stream();
          EXPECT_TRUE(s);
          co_await pause(400ms);
          EXPECT_TRUE(co_await multistream::listen_select(**s, protocols));
          ours = std::move(*s);
        }, boost::asio::detached);
        theirs = co_await swarm.open_stream(id, protocols, true);
        EXPECT_TRUE(theirs) << theirs.error().message();
      } else {
        swarm.listen_on(test::memory_addr(0));
        auto dialled = co_await bare.dial(swarm.listen_addresses().front().with_peer_id(swarm.local_peer_id()));
        EXPECT_TRUE(dialled);
        conn = std::move(*dialled);
        auto s = co_await conn->open_stream();
        co_await pause(400ms);
        EXPECT_TRUE(co_await multistream::dial_select(**s, protocols));
        ours = std::move(*s);
        while (!hold.held) co_await pause(5ms);
      }
      co_await pause(300ms);
      EXPECT_TRUE(swarm.is_connected(bare_id));
      // Once the keep-alive stream goes, the connection idles out as usual.
      if (theirs) theirs->reset();  // drops the swarm's stream
      hold.held.reset();
      for (;;) {
        auto e = co_await swarm.next_event();
        if (std::holds_alternative<ConnectionClosed>(e)) break;
      }
      EXPECT_FALSE(swarm.is_connected(bare_id));
      co_await swarm.shutdown();
      finished = true;
    }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    io.run_for(10s);
    EXPECT_TRUE(finished);
  }
}

// An inbound stream that does not finish choosing its protocol is reset at
// the negotiation's deadline; one that finishes in time is handed over and
// kept past it.
TEST(SwarmNegotiationDeadline, an_inbound_stream_that_does_not_choose_in_time_is_reset) {
  struct Case {
    const char* name;
    bool header;    // the dialer sends the multistream header
    bool proposal;  // and its proposal of "/hold/1"
    bool reset;     // the swarm resets the stream at the deadline
  };
  for (const Case& c : {Case{"silent dialer", false, false, true}, Case{"header only", true, false, true},
                        Case{"proposal in time", true, true, false}}) {
    SCOPED_TRACE(c.name);
    SwarmConfig config;
    config.stream_negotiation_timeout = 200ms;
    SwarmAndBarePeer t(config);
    auto& io = t.io;
    auto& hold = t.hold;
    auto& swarm = t.swarm;
    auto& bare = t.bare;
    bool finished = false;
    boost::asio::co_spawn(io, [&]() -> awaitable<void> {
      swarm.listen_on(test::memory_addr(0));
      auto conn = co_await bare.dial(swarm.listen_addresses().front().with_peer_id(swarm.local_peer_id()));
      EXPECT_TRUE(conn);
      auto s = co_await (*conn)->open_stream();
      EXPECT_TRUE(s);
      Bytes out;
      if (c.header) multistream::encode_message(multistream::kProtocolId, out);
      if (c.proposal) multistream::encode_message("/hold/1", out);
      if (!out.empty()) {
        EXPECT_TRUE(co_await (*s)->write(out));
      }
      // Read until the stream ends: the answers, if any, then the reset.
      const auto start = Clock::now();
      // The reader may outlive this coroutine: it holds what it uses.
      auto ended_after = std::make_shared<std::optional<Duration>>();
      std::shared_ptr<Stream> stream(std::move(*s));
      boost::asio::co_spawn(io, [stream, start, ended_after]() -> awaitable<void> {
        std::vector<std::uint8_t> buf(256);
        while (co_await stream->read_some(buf)) {
        }
        *ended_after = Clock::now() - start;
      }, boost::asio::detached);
      boost::asio::steady_timer t(io, 600ms);
      co_await t.async_wait(boost::asio::use_awaitable);
      EXPECT_EQ(ended_after->has_value(), c.reset);
      if (*ended_after) {
        EXPECT_GE(**ended_after, 180ms);
      }
      EXPECT_EQ(hold.held != nullptr, !c.reset);
      hold.held.reset();
      co_await swarm.shutdown();
      finished = true;
    }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    io.run_for(10s);
    EXPECT_TRUE(finished);
  }
}

TEST(SwarmConnectionLimit, a_peer_past_its_connection_limit_is_refused) {
  boost::asio::io_context io;
  auto net = std::make_shared<test::MemoryNetwork>();
  SwarmConfig limited;
  limited.max_connections_per_peer = 2;
  Node a{io, net, limited}, b{io, net};
  bool finished = false;
  boost::asio::co_spawn(io, [&]() -> awaitable<void> {
    a.swarm.listen_on(test::memory_addr(0));
    const Multiaddr addr = a.swarm.listen_addresses().front().with_peer_id(a.id());
    std::size_t established = 0, closed = 0;
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(b.swarm.dial(DialOptions{a.id(), {addr}, false}));
    }
    // b sees all five come up; a keeps two and closes the other three.
    while (established < 5 || closed < 3) {
      auto e = co_await b.swarm.next_event();
      if (std::holds_alternative<ConnectionEstablished>(e)) ++established;
      if (std::holds_alternative<ConnectionClosed>(e)) ++closed;
      b.drain();
      EXPECT_LE(a.swarm.connections_to(b.id()).size(), 2u);
    }
    EXPECT_EQ(a.swarm.connections_to(b.id()).size(), 2u);
    EXPECT_EQ(b.swarm.connections_to(a.id()).size(), 2u);
    co_await a.swarm.shutdown();
    co_await b.swarm.shutdown();
    finished = true;
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run_for(10s);
  EXPECT_TRUE(finished);
}

TEST_F(SwarmTest, schedule_fires_in_due_order_and_its_task_ends_when_nothing_waits) {
  run([&]() -> awaitable<void> {
    std::vector<std::uint64_t> fired;
    ConnectionSchedule schedule([&](ConnectionId id) { fired.push_back(id.value); });
    const std::size_t idle = a.swarm.task_count();
    const auto now = Clock::now();
    schedule.at(a.swarm, ConnectionId{1}, now + 60ms);
    schedule.at(a.swarm, ConnectionId{2}, now + 20ms);
    schedule.at(a.swarm, ConnectionId{3}, now + 40ms);
    schedule.at(a.swarm, ConnectionId{3}, now + 80ms);  // replaces its first time
    schedule.at(a.swarm, ConnectionId{4}, now + 5ms);   // earlier than the task waits for
    schedule.erase(ConnectionId{1});
    EXPECT_EQ(schedule.size(), 3u);
    EXPECT_EQ(a.swarm.task_count(), idle + 1);  // one task for every entry
    boost::asio::steady_timer t(io);
    while (fired.size() < 3 || a.swarm.task_count() != idle) {
      t.expires_after(5ms);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    EXPECT_EQ(fired, (std::vector<std::uint64_t>{4, 2, 3}));
    EXPECT_EQ(schedule.size(), 0u);

    // An entry erased while the task waits for it ends the task at once.
    schedule.at(a.swarm, ConnectionId{5}, Clock::now() + 1h);
    EXPECT_EQ(a.swarm.task_count(), idle + 1);
    schedule.erase(ConnectionId{5});
    while (a.swarm.task_count() != idle) {
      t.expires_after(5ms);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    EXPECT_EQ(fired.size(), 3u);
  });
}

TEST_F(SwarmTest, idle_connections_hold_no_task_of_their_own_for_ping_or_identify) {
  run([&]() -> awaitable<void> {
    const Multiaddr addr = listen(a);
    b.swarm.dial(addr);
    co_await b.wait_until([&] { return !b.pings.empty() && identified(b.identifies); });
    co_await a.wait_until([&] { return !a.pings.empty() && identified(a.identifies); });
    boost::asio::steady_timer t(io);
    // A second connection between the same two nodes adds only its stream
    // reader: the next ping and identify of both wait in the behaviours'
    // schedules, and one idle check serves every connection.
    auto settled = [&]() -> awaitable<std::size_t> {
      std::size_t last = 0;
      for (int same = 0; same < 20;) {
        t.expires_after(10ms);
        co_await t.async_wait(boost::asio::use_awaitable);
        const std::size_t now = b.swarm.task_count();
        same = now == last ? same + 1 : 0;
        last = now;
      }
      co_return last;
    };
    const std::size_t one = co_await settled();
    const std::size_t pings = b.pings.size();
    DialOptions again;
    again.peer = a.id();
    again.addresses = {addr};
    again.only_if_disconnected = false;
    EXPECT_TRUE(b.swarm.dial(again));
    co_await b.wait_until([&] { return b.pings.size() > pings; });
    EXPECT_EQ(co_await settled(), one + 1);
  });
}

TEST(Identify, codec_round_trip_and_hostile_input) {
  identify::Info info;
  info.public_key = IdentityKey::generate().public_key();
  info.protocol_version = "/p/1";
  info.agent_version = "a";
  info.listen_addrs = {*Multiaddr::from_string("/ip4/1.2.3.4/tcp/5")};
  info.observed_addr = *Multiaddr::from_string("/ip6/::1/udp/2/quic-v1");
  info.protocols = {"/x", "/y"};
  auto back = identify::decode(identify::encode(info));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->public_key, info.public_key);
  EXPECT_EQ(back->listen_addrs, info.listen_addrs);
  EXPECT_EQ(back->observed_addr, info.observed_addr);
  EXPECT_EQ(back->protocols, info.protocols);

  EXPECT_FALSE(identify::decode(test::from_hex("0aff")));       // length past the end
  EXPECT_FALSE(identify::decode(test::from_hex("0a0300ffff")));  // key that does not decode
  EXPECT_EQ(identify::decode(Bytes(identify::kMaxMessageSize + 1)).error(), Error::limit_exceeded);
  // An address that does not decode is skipped, not fatal.
  auto partial = identify::decode(test::from_hex("1202ffff1208047f000001060050"));
  ASSERT_TRUE(partial);
  ASSERT_EQ(partial->listen_addrs.size(), 1u);
  EXPECT_EQ(partial->listen_addrs[0].to_string(), "/ip4/127.0.0.1/tcp/80");
}

}  // namespace
}  // namespace netstack

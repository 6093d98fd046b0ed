// The relay client over loopback TCP against a small relay of the test's
// own (hop server, stop opener, byte bridge with an optional data cap).
#include "netstack/protocols/relay/relay_client.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "netstack/protocols/ping/ping.h"
#include "netstack/protocols/relay/relay_protocol.h"
#include "tests/netstack/protocols/request_response/tcp_test_node.h"

// g++ 12 misreads Asio's coroutine frame allocator in some coroutines here
// (a false -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace netstack::relay {
namespace {

using namespace std::chrono_literals;

// Reservations carry an absolute expiry in Unix seconds, so the relay adds its lifetime to this
// value.
std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// A relay reduced to what the client needs.
class TestRelay final : public netstack::Behaviour {
 public:
  Status reserve_status = Status::ok;
  // Lifetime of a granted reservation in seconds, counted from the moment of the reply.
  std::uint64_t ttl = 3600;
  // Announced in the reservation reply and to both ends of a circuit. Its data part is also
  // enforced by the bridge.
  std::optional<Limit> limit;
  // When false, a connect request is forwarded to any connected peer, so the refusal comes from
  // the destination and not from the relay.
  bool check_reservations = true;
  // Peers whose reservation was granted. Entries are not removed on expiry or disconnect.
  std::set<PeerId> reserved;

  std::vector<std::string> inbound_protocols() const override { return {std::string(kHopProtocolId)}; }
  bool keeps_connection_alive() const override { return true; }
  void on_inbound_stream(const ConnectionInfo& info, StreamPtr s) override {
    // The stream becomes shared because a successful circuit hands it to two bridge coroutines,
    // which go on after serve has returned.
    swarm()->spawn(serve(info, std::shared_ptr<Stream>(std::move(s))), "test relay hop");
  }

 private:
  static HopMessage status(Status s) { return HopMessage{HopType::status, {}, {}, {}, static_cast<std::uint32_t>(s)}; }

  // Answers one hop request. A reserve gets a reply and the stream is closed; a connect is
  // checked, offered to the destination and, if accepted, turned into a bridge. Parameters are
  // taken by value because the coroutine outlives the call that started it, and references could
  // dangle across a suspension.
  awaitable<void> serve(ConnectionInfo info, std::shared_ptr<Stream> s) {
    auto body = co_await read_length_prefixed(*s, kMaxMessageSize);
    if (!body) co_return;
    auto msg = decode_hop(*body);
    if (!msg) co_return;
    if (msg->type == HopType::reserve) {
      HopMessage reply = status(reserve_status);
      if (reserve_status == Status::ok) {
        reserved.insert(info.peer);
        reply.reservation = Reservation{unix_now() + ttl, {}, {}};
        reply.limit = limit;
      }
      co_await write_length_prefixed(*s, encode(reply));
      co_await s->close();
      co_return;
    }
    // Whatever is not a reserve is handled as a connect, so the message must name a peer.
    const PeerId dest = msg->peer->id;
    auto conns = swarm()->connections_to(dest);
    // A missing reservation and a missing connection give the same answer. With check_reservations
    // off, only the connection counts.
    if ((check_reservations && !reserved.count(dest)) || conns.empty()) {
      co_await write_length_prefixed(*s, encode(status(Status::no_reservation)));
      co_await s->close();
      co_return;
    }
    const std::vector<std::string> stop_protocol{std::string(kStopProtocolId)};
    auto stop = co_await swarm()->open_stream(conns.front(), stop_protocol, true, false);
    if (!stop) co_return;
    // The destination is told who is calling, so the peer here is the one that opened the hop
    // stream, not the target of the circuit.
    StopMessage connect{StopType::connect, PeerInfo{info.peer, {}}, limit, {}};
    co_await write_length_prefixed(**stop, encode(connect));
    auto answer = decode_stop((co_await read_length_prefixed(**stop, kMaxMessageSize)).value()).value();
    if (answer.status != static_cast<std::uint32_t>(Status::ok)) {
      // The destination's refusal code is passed on unchanged, which lets the dialler see the
      // reason the destination gave.
      co_await write_length_prefixed(*s, encode(status(static_cast<Status>(*answer.status))));
      co_await s->close();
      co_return;
    }
    // Sent only after the destination has accepted, and before either bridge starts, so the status
    // is the first thing the dialler reads and circuit bytes follow it.
    HopMessage ok = status(Status::ok);
    ok.limit = limit;
    co_await write_length_prefixed(*s, encode(ok));
    std::shared_ptr<Stream> other(std::move(*stop));
    // Zero stands for no cap in bridge, both when no limit is set and when the limit has no data
    // part.
    const std::uint64_t cap = limit && limit->data ? *limit->data : 0;
    // One coroutine per direction, each with its own count, so the cap applies to each direction
    // separately.
    swarm()->spawn(bridge(s, other, cap), "test relay bridge");
    swarm()->spawn(bridge(other, s, cap), "test relay bridge");
  }

  // Copies until the end, resetting both sides once `cap` bytes went by.
  static awaitable<void> bridge(std::shared_ptr<Stream> from, std::shared_ptr<Stream> to, std::uint64_t cap) {
    std::vector<std::uint8_t> buf(16384);
    std::uint64_t total = 0;
    for (;;) {
      auto n = co_await from->read_some(buf);
      if (!n) {
        // A clean end closes only the write side of the other stream, so data can still flow the
        // opposite way. Any other error resets it.
        if (n.error() == asio::error::eof) co_await to->close_write();
        else to->reset();
        co_return;
      }
      std::size_t take = *n;
      // Passes on only what still fits. With a cap of 4096, 4000 bytes already copied and 200 just
      // read, take becomes 96; the total then reaches the cap and both streams are reset.
      if (cap && total + take > cap) take = static_cast<std::size_t>(cap - total);
      if (take && !co_await to->write(BytesView(buf.data(), take))) co_return from->reset();
      total += take;
      if (cap && total >= cap) {
        from->reset();
        to->reset();
        co_return;
      }
    }
  }
};

// The behaviours live in a base that is built before the swarm and destroyed
// after it, so the swarm never touches a destroyed behaviour.
struct NodeBehaviours {
  explicit NodeBehaviours(ping::Config ping_config) : pinger(ping_config) {}
  // The test relay grants short reservations: renew them quickly.
  Client client{ClientConfig{std::chrono::seconds(1)}};
  ping::Behaviour pinger;
};

struct Node : NodeBehaviours, test::TcpNode {
  explicit Node(boost::asio::io_context& io, ping::Config ping_config = {1h, 20s})
      : NodeBehaviours(ping_config), TcpNode(io) {
    // The client is registered both as a transport and as a behaviour, and it must be the same
    // object, since dialling, listening and events share its state. It gets the node's own
    // upgrade, so relayed connections are secured with the same key as direct ones.
    swarm.add_transport(client.make_transport(test::tcp_upgrade(key)));
    swarm.add_behaviour(client);
    swarm.add_behaviour(pinger);
  }
  // The next swarm event of type T; relay and ping events are kept meanwhile.
  template <class T>
  awaitable<T> wait_for() {
    // Swarm events of other types are dropped while waiting, so a test must wait for events in the
    // order they arrive. drain() runs before the type check, so relay events already queued by
    // then are stored when this returns.
    for (;;) {
      auto e = co_await swarm.next_event();
      drain();
      if (auto* t = std::get_if<T>(&e)) co_return std::move(*t);
    }
  }
  // Empties both queues into vectors that are only appended to, so a check may look back at events
  // that came during an earlier wait.
  void drain() override {
    while (auto e = client.poll()) relay_events.push_back(std::move(*e));
    while (auto e = pinger.poll()) pings.push_back(std::move(*e));
  }
  template <class T>
  std::vector<T> relay_events_of() const {
    return test::events_of<T>(relay_events);
  }

  std::vector<Event> relay_events;
  std::vector<ping::Event> pings;
};

class RelayClientTest : public ::testing::Test {
 protected:
  RelayClientTest() {
    r.swarm.add_behaviour(relay);
    r_addr = r.listen();
  }
  void run(std::function<awaitable<void>()> body) {
    // The relay and both clients have to run at the same time, since each step of a circuit needs
    // answers from the others.
    test::run_test(io, {&a.swarm, &b.swarm, &r.swarm}, std::move(body), 30s);
  }
  // Yields the relay's address followed by /p2p-circuit/p2p/ and the id of n. The relay's own id
  // must already be in r_addr, because an address without it does not parse as a circuit.
  Multiaddr circuit_of(const Node& n) const { return r_addr.with(Proto::p2p_circuit).with_peer_id(n.id()); }
  // Listens through the relay and waits for the reservation.
  awaitable<void> reserve(Node& n) {
    // listen_on() only starts the request. Dialling through the relay before the acceptance event
    // could be refused for lack of a reservation.
    EXPECT_TRUE(n.swarm.listen_on(r_addr.with(Proto::p2p_circuit)));
    co_await n.wait_until([&] { return !n.relay_events_of<ReservationAccepted>().empty(); });
  }

  boost::asio::io_context io;
  test::TcpNode r{io};
  TestRelay relay;
  Multiaddr r_addr;
  Node a{io};
  Node b{io};
};

TEST_F(RelayClientTest, reservation_reports_the_circuit_address_and_renews) {
  relay.ttl = 2;  // renewed after 1.5 s
  run([&]() -> awaitable<void> {
    EXPECT_TRUE(a.swarm.listen_on(r_addr.with(Proto::p2p_circuit)));
    auto listening = co_await a.wait_for<NewListenAddr>();
    EXPECT_EQ(listening.address, r_addr.with(Proto::p2p_circuit));
    EXPECT_EQ(a.swarm.listen_addresses(), std::vector<Multiaddr>{r_addr.with(Proto::p2p_circuit)});
    // The first acceptance is the original grant and the second the renewal, which the two-second
    // lifetime brings on quickly.
    co_await a.wait_until([&] { return a.relay_events_of<ReservationAccepted>().size() >= 2; });
    auto accepted = a.relay_events_of<ReservationAccepted>();
    EXPECT_EQ(accepted[0].relay, r.id());
    EXPECT_FALSE(accepted[0].renewal);
    EXPECT_TRUE(accepted[1].renewal);
    EXPECT_EQ(a.client.reserved_relays(), std::vector<PeerId>{r.id()});
    // A second listener through the same relay is refused.
    EXPECT_EQ(a.swarm.listen_on(r_addr.with(Proto::p2p_circuit)).error(), Error::already_listening);
  });
}

TEST_F(RelayClientTest, refused_reservation_closes_the_listener) {
  relay.reserve_status = Status::reservation_refused;
  run([&]() -> awaitable<void> {
    // The call itself succeeds because the relay has not been asked yet. The refusal arrives later
    // as the cause of the closed listener, and no relay event is added for it.
    EXPECT_TRUE(a.swarm.listen_on(r_addr.with(Proto::p2p_circuit)));
    auto closed = co_await a.wait_for<ListenerClosed>();
    EXPECT_EQ(closed.cause, Error::reservation_refused);
    EXPECT_TRUE(a.swarm.listen_addresses().empty());
    EXPECT_TRUE(a.relay_events.empty());
  });
}

TEST_F(RelayClientTest, listener_closes_when_the_relay_connection_ends) {
  run([&]() -> awaitable<void> {
    co_await reserve(a);
    r.swarm.disconnect_peer(a.id());
    // The address expires before the listener closes. Swapping these two waits would discard the
    // expiry event while looking for the closure.
    auto expired = co_await a.wait_for<ExpiredListenAddr>();
    EXPECT_EQ(expired.address, r_addr.with(Proto::p2p_circuit));
    auto closed = co_await a.wait_for<ListenerClosed>();
    EXPECT_EQ(closed.cause, netstack::Error::connection_closed);
    EXPECT_TRUE(a.client.reserved_relays().empty());
  });
}

TEST_F(RelayClientTest, circuit_carries_an_upgraded_connection_both_ways) {
  run([&]() -> awaitable<void> {
    co_await reserve(a);
    EXPECT_TRUE(b.swarm.dial(circuit_of(a)));
    // B has no connection to the relay yet, so reaching A first sets one up. The loop passes over
    // that event until the connection to A appears.
    ConnectionEstablished on_b = co_await b.wait_for<ConnectionEstablished>();
    while (on_b.connection.peer != a.id()) on_b = co_await b.wait_for<ConnectionEstablished>();
    // The relayed connection keeps its circuit address, which is how it can be told from a direct
    // one to the same peer.
    EXPECT_TRUE(on_b.connection.remote_address.has(Proto::p2p_circuit));
    EXPECT_EQ(on_b.connection.role, Role::dialer);
    co_await b.wait_until([&] { return !b.relay_events_of<OutboundCircuitEstablished>().empty(); });
    auto out = b.relay_events_of<OutboundCircuitEstablished>().front();
    EXPECT_EQ(out.relay, r.id());
    EXPECT_EQ(out.destination, a.id());
    co_await a.wait_until([&] { return !a.relay_events_of<InboundCircuitEstablished>().empty(); });
    EXPECT_EQ(a.relay_events_of<InboundCircuitEstablished>().front().source, b.id());
    // Ping runs over the relayed connection (Noise and yamux inside it).
    co_await b.wait_until([&] {
      // The relay may be pinged as well, so only results for A prove that the circuit carries
      // traffic.
      for (const auto& p : b.pings)
        if (p.peer == a.id()) return true;
      return false;
    });
    for (const auto& p : b.pings)
      if (p.peer == a.id()) {
        EXPECT_TRUE(p.rtt) << p.rtt.error().message();
      }
  });
}

TEST_F(RelayClientTest, refusals_reach_the_dialler) {
  relay.check_reservations = false;  // forward to the peer, who refuses
  run([&]() -> awaitable<void> {
    // A is connected to the relay but holds no reservation: A says no.
    a.swarm.dial(r_addr);
    // The relay can forward only over an existing connection, so A must be connected before B
    // dials.
    co_await a.wait_for<ConnectionEstablished>();
    EXPECT_TRUE(b.swarm.dial(circuit_of(a)));
    auto failed = co_await b.wait_for<OutgoingConnectionError>();
    // This refusal was made by A and passed on by the relay. The next one comes from the relay
    // itself, which finds no connection to the unknown peer.
    EXPECT_EQ(failed.error, Error::no_reservation);
    // The relay knows nothing of this peer.
    const PeerId nobody = PeerId::from_public_key(IdentityKey::generate().public_key());
    EXPECT_TRUE(b.swarm.dial(r_addr.with(Proto::p2p_circuit).with_peer_id(nobody)));
    failed = co_await b.wait_for<OutgoingConnectionError>();
    EXPECT_EQ(failed.error, Error::no_reservation);
  });
}

TEST_F(RelayClientTest, data_limit_ends_the_circuit_with_one_event) {
  // The frequent pings of the two nodes below are the traffic that uses up these 4096 bytes. The
  // fixture's own nodes ping too rarely for that, so they are left out of this run.
  relay.limit = Limit{std::nullopt, 4096};
  Node chatty_a{io, ping::Config{5ms, 20s}};
  Node chatty_b{io, ping::Config{5ms, 20s}};
  test::run_test(io, {&chatty_a.swarm, &chatty_b.swarm, &r.swarm}, [&]() -> awaitable<void> {
    co_await reserve(chatty_a);
    EXPECT_EQ(chatty_a.relay_events_of<ReservationAccepted>().front().limit, relay.limit);
    chatty_b.swarm.dial(circuit_of(chatty_a));
    for (;;) {
      auto closed = co_await chatty_b.wait_for<ConnectionClosed>();
      // Only the loss of the relayed connection matters here; closures of other connections are
      // skipped.
      if (closed.connection.peer != chatty_a.id()) continue;
      break;
    }
    auto limits = chatty_b.relay_events_of<CircuitLimitReached>();
    // The plain ASSERT macros expand to a return statement, which a coroutine does not allow, so
    // this macro takes their place before limits[0] is used.
    CO_REQUIRE(limits.size() == 1u);
    EXPECT_EQ(limits[0].kind, LimitKind::data);
    EXPECT_EQ(limits[0].peer, chatty_a.id());
    // The relay connection itself is untouched.
    EXPECT_TRUE(chatty_b.swarm.is_connected(r.id()));
  }, 30s);
}

TEST(RelayAddress, parses_circuit_addresses) {
  const PeerId r = PeerId::from_public_key(IdentityKey::generate().public_key());
  const PeerId d = PeerId::from_public_key(IdentityKey::generate().public_key());
  const std::string R = r.to_base58(), D = d.to_base58();
  // The relay's transport address may be left out but its id may not. After the circuit marker
  // only a single destination id is accepted: a second circuit or a transport address there is
  // refused.
  const struct {
    std::string text;
    bool ok;
    bool has_destination;
  } cases[] = {
      {"/ip4/1.2.3.4/tcp/4001/p2p/" + R + "/p2p-circuit", true, false},
      {"/ip4/1.2.3.4/tcp/4001/p2p/" + R + "/p2p-circuit/p2p/" + D, true, true},
      {"/p2p/" + R + "/p2p-circuit/p2p/" + D, true, true},
      {"/ip4/1.2.3.4/tcp/4001/p2p-circuit/p2p/" + D, false, false},  // relay id missing
      {"/ip4/1.2.3.4/tcp/4001/p2p/" + R, false, false},              // no circuit
      {"/p2p/" + R + "/p2p-circuit/p2p/" + D + "/p2p-circuit", false, false},
      {"/p2p/" + R + "/p2p-circuit/ip4/1.2.3.4", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = parse_circuit_address(Multiaddr::from_string(c.text).value());
    EXPECT_EQ(static_cast<bool>(a), c.ok);
    // A refused address has no parts to compare.
    if (!a) continue;
    EXPECT_EQ(a->relay, r);
    EXPECT_EQ(a->destination.has_value(), c.has_destination);
    if (a->destination) {
      EXPECT_EQ(*a->destination, d);
    }
  }
}

TEST(RelayAddress, renews_before_expiry_within_the_configured_bounds) {
  using std::chrono::seconds;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const ClientConfig config;  // 30 s .. 1 h
  // The delay is three quarters of the time left, held between the two bounds. 3400 - 1000 leaves
  // 2400 seconds, giving 1800. A day leaves 86400, giving 64800, which is cut to 3600. An expiry
  // before now must give the lower bound and not a huge unsigned difference, and the largest
  // values must not wrap when scaled or turned into a signed duration.
  const struct {
    const char* name;
    std::uint64_t expire, now;
    Duration expected;
  } cases[] = {
      {"three quarters of the time left", 1000 + 2400, 1000, seconds(1800)},
      {"a near expiry waits the least delay", 1000 + 1, 1000, seconds(30)},
      {"a past expiry (clock ahead) waits the least delay", 999, 1000, seconds(30)},
      {"expiry zero", 0, 1000, seconds(30)},
      {"a long reservation waits the greatest delay", 1000 + 86400, 1000, std::chrono::hours(1)},
      {"far-future expiry saturates", kMax, 1000, std::chrono::hours(1)},
      {"far-future expiry at time zero", kMax, 0, std::chrono::hours(1)},
      {"past the signed range", (std::uint64_t{1} << 63) + 5, 1, std::chrono::hours(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(renewal_delay(c.expire, c.now, config), c.expected);
  }
  // Short bounds, as the tests' relays use.
  const ClientConfig quick{seconds(1), std::chrono::hours(1)};
  // Results are in whole seconds: three quarters of 2 is expected as 1, not 1.5, while three
  // quarters of 4 is exactly 3.
  EXPECT_EQ(renewal_delay(1000 + 2, 1000, quick), seconds(1));
  EXPECT_EQ(renewal_delay(1000 + 4, 1000, quick), seconds(3));
}

}  // namespace
}  // namespace netstack::relay

// The swarm's bound on inbound handshakes as a whole, over real loopback
// TCP: a socket past it is closed before any handshake, our own dials do
// not count, and connections already up stay.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "netstack/core/deadline.h"
#include "netstack/protocols/ping/ping.h"
#include "netstack/swarm/swarm.h"
#include "netstack/transport/tcp/tcp_transport.h"
#include "netstack/transport/upgrade.h"

namespace netstack {
namespace {

using namespace std::chrono_literals;
using TcpSocket = asio::ip::tcp::socket;

struct TcpNode {
  TcpNode(asio::io_context& io, SwarmConfig config = {})
      : key(IdentityKey::generate()), swarm(io.get_executor(), key, config) {
    swarm.add_transport(std::make_unique<tcp::TcpTransport>(
        io.get_executor(), std::make_shared<const UpgradeConfig>(noise_yamux_upgrade(key))));
    swarm.add_behaviour(ping);
  }
  Multiaddr listen() {
    EXPECT_TRUE(swarm.listen_on(*Multiaddr::from_string("/ip4/127.0.0.1/tcp/0")));
    return swarm.listen_addresses().front().with_peer_id(swarm.local_peer_id());
  }
  // The next swarm event; ping's own events are dropped.
  awaitable<SwarmEvent> next() {
    auto e = co_await swarm.next_event();
    while (ping.poll()) {
    }
    co_return e;
  }
  template <class T>
  awaitable<T> wait_for() {
    for (;;) {
      auto e = co_await next();
      if (auto* t = std::get_if<T>(&e)) co_return std::move(*t);
    }
  }

  IdentityKey key;
  Swarm swarm;
  ping::Behaviour ping{ping::Config{1h, 20s}};
};

// A socket that connects and then says nothing.
awaitable<TcpSocket> idle_socket(const Multiaddr& to) {
  TcpSocket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect(*tcp::to_endpoint(to), use_nothrow);
  EXPECT_FALSE(ec) << ec.message();
  co_return s;
}

// Whether the other side closed `s`, waiting well under the 10 s upgrade
// time-out that ends a silent connection anyway.
awaitable<bool> closed_by_peer(TcpSocket& s) {
  auto read = [&]() -> awaitable<Result<std::size_t>> {
    std::uint8_t byte;
    auto [ec, n] = co_await s.async_read_some(asio::buffer(&byte, 1), use_nothrow);
    if (ec) co_return ec;
    co_return n;
  };
  auto r = co_await with_timeout(5s, read());
  co_return !r && r.error() != Error::timeout;
}

bool still_open(TcpSocket& s) {
  s.non_blocking(true);
  std::uint8_t byte;
  ErrorCode ec;
  s.read_some(asio::buffer(&byte, 1), ec);
  return ec == asio::error::would_block;
}

TEST(SwarmInboundLimit, a_socket_past_the_bound_is_closed_before_its_handshake_and_own_dials_do_not_count) {
  asio::io_context io;
  SwarmConfig limited;
  limited.max_inbound_connections = 2;
  limited.max_inbound_upgrades = 1;
  TcpNode a{io, limited}, b{io}, c{io};
  bool finished = false;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    const Multiaddr a_addr = a.listen();
    const Multiaddr c_addr = c.listen();

    // b's connection is one of a's two inbound places.
    EXPECT_TRUE(b.swarm.dial(a_addr));
    co_await a.wait_for<ConnectionEstablished>();
    // A silent socket holds the other, and the one upgrade at a time.
    TcpSocket silent = co_await idle_socket(a_addr);
    TcpSocket refused = co_await idle_socket(a_addr);
    EXPECT_TRUE(co_await closed_by_peer(refused));
    // The first silent socket is still in its upgrade.
    EXPECT_TRUE(still_open(silent));

    // A full handshake is refused as well.
    EXPECT_TRUE(c.swarm.dial(a_addr));
    auto failed = co_await c.wait_for<OutgoingConnectionError>();
    EXPECT_TRUE(failed.error);
    EXPECT_EQ(a.swarm.connections().size(), 1u);

    // Our own dial is not counted against the bound.
    EXPECT_TRUE(a.swarm.dial(c_addr));
    auto out = co_await a.wait_for<ConnectionEstablished>();
    EXPECT_EQ(out.connection.peer, c.swarm.local_peer_id());
    EXPECT_EQ(out.connection.role, Role::dialer);

    // b's connection stayed up through all this, and still carries streams.
    const auto to_b = a.swarm.connections_to(b.swarm.local_peer_id());
    EXPECT_EQ(to_b.size(), 1u);
    if (!to_b.empty()) {
      std::vector<std::string> protocols{std::string(ping::kProtocolId)};
      auto stream = co_await a.swarm.open_stream(to_b.front(), std::move(protocols));
      EXPECT_TRUE(stream) << (stream ? "" : stream.error().message());
      if (stream) (*stream)->reset();
    }

    // Once the silent socket goes, its place is free again (a dial that
    // overtakes a's noticing is refused and tried again).
    silent.close();
    bool in = false;
    for (int attempt = 0; attempt < 20 && !in; ++attempt) {
      EXPECT_TRUE(c.swarm.dial(DialOptions{a.swarm.local_peer_id(), {a_addr}, false}));
      for (;;) {
        auto e = co_await c.next();
        if (std::holds_alternative<OutgoingConnectionError>(e)) break;
        if (auto* up = std::get_if<ConnectionEstablished>(&e); up && up->connection.role == Role::dialer) {
          in = true;
          break;
        }
      }
    }
    EXPECT_TRUE(in);
    while (in) {
      auto up = co_await a.wait_for<ConnectionEstablished>();
      if (up.connection.role != Role::listener) continue;
      EXPECT_EQ(up.connection.peer, c.swarm.local_peer_id());
      break;
    }
    co_await a.swarm.shutdown();
    co_await b.swarm.shutdown();
    co_await c.swarm.shutdown();
    finished = true;
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run_for(30s);
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace netstack

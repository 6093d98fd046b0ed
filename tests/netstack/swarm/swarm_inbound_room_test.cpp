// Who keeps a place among the swarm's inbound connections: past the bound
// a stranger's new connection is closed and a protected peer's takes the
// place of the stranger's connection idle longest; strangers idle too long
// are closed. A connection carrying a keep-alive stream, a protected peer's
// and one we dialled are never closed for either.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <map>
#include <set>

#include "netstack/swarm/swarm.h"
#include "tests/netstack/memory_transport.h"

// g++ 12 misreads Asio's coroutine frame allocator in some coroutines here
// (a false -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace netstack {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHeld = "/held/1";

// Takes "/held/1" streams and holds them, by peer, until let go.
class HeldStreams final : public Behaviour {
 public:
  std::vector<std::string> inbound_protocols() const override { return {kHeld}; }
  bool keeps_connection_alive() const override { return true; }
  void on_inbound_stream(const ConnectionInfo& c, StreamPtr s) override { held[c.peer] = std::move(s); }
  std::map<PeerId, StreamPtr> held;
};

struct RoomNode {
  RoomNode(asio::io_context& io, const std::shared_ptr<test::MemoryNetwork>& net, const SwarmConfig& config)
      : key(IdentityKey::generate()), swarm(io.get_executor(), key, config) {
    swarm.add_transport(std::make_unique<test::MemoryTransport>(io.get_executor(), net, key));
    swarm.add_behaviour(streams);
  }
  PeerId id() const { return swarm.local_peer_id(); }

  HeldStreams streams;  // outlives the swarm
  IdentityKey key;
  Swarm swarm;
  StreamPtr ours;  // a stream this node opened and holds
};

SwarmConfig lasting() {
  SwarmConfig config;
  config.idle_connection_timeout = 1h;
  config.stranger_idle_timeout = 1h;
  return config;
}

class InboundRoom : public ::testing::Test {
 protected:
  // `a` takes at most two inbound connections.
  explicit InboundRoom(Duration stranger_idle_timeout = 1h) {
    SwarmConfig config = lasting();
    config.max_inbound_connections = 2;
    config.stranger_idle_timeout = stranger_idle_timeout;
    a = std::make_unique<RoomNode>(io, net, config);
    a->swarm.set_protected_peers([this](const PeerId& p) { return contacts.contains(p); });
  }

  RoomNode& peer(bool contact = false) {
    nodes.push_back(std::make_unique<RoomNode>(io, net, lasting()));
    if (contact) contacts.insert(nodes.back()->id());
    return *nodes.back();
  }

  void run(std::function<awaitable<void>()> body) {
    bool finished = false;
    asio::co_spawn(io, [&]() -> awaitable<void> {
      EXPECT_TRUE(a->swarm.listen_on(test::memory_addr(0)));
      a_addr = a->swarm.listen_addresses().front().with_peer_id(a->id());
      co_await body();
      for (auto& n : nodes) n->ours.reset();
      co_await a->swarm.shutdown();
      for (auto& n : nodes) co_await n->swarm.shutdown();
      finished = true;
    }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    io.run_for(20s);
    EXPECT_TRUE(finished) << "test did not finish";
  }

  awaitable<void> pause(Duration d) {
    asio::steady_timer t(io, d);
    co_await t.async_wait(use_nothrow);
  }
  // Waits (up to 5 s) for `done`.
  awaitable<bool> until(const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) co_await pause(10ms);
    co_return done();
  }

  bool on_a(const RoomNode& n) const { return !a->swarm.connections_to(n.id()).empty(); }

  // `n` dials `a`; true once both sides hold the connection.
  awaitable<bool> connect(RoomNode& n) {
    EXPECT_TRUE(n.swarm.dial(a_addr));
    co_return co_await until([&] { return on_a(n) && n.swarm.is_connected(a->id()); });
  }
  // `n`'s connection to `a` carries a keep-alive stream, held on both sides.
  awaitable<void> hold_stream(RoomNode& n) {
    auto ids = n.swarm.connections_to(a->id());
    EXPECT_EQ(ids.size(), 1u);
    if (ids.empty()) co_return;
    std::vector<std::string> protocols{kHeld};
    auto s = co_await n.swarm.open_stream(ids.front(), std::move(protocols), true);
    EXPECT_TRUE(s);
    if (s) n.ours = std::move(*s);
    const bool held = co_await until([&] { return a->streams.held.contains(n.id()); });
    EXPECT_TRUE(held);
  }
  // Both sides let go of `n`'s stream: its connection is idle from now.
  awaitable<void> let_go(RoomNode& n) {
    n.ours.reset();
    a->streams.held.erase(n.id());
    co_await pause(10ms);
  }

  asio::io_context io;
  std::shared_ptr<test::MemoryNetwork> net = std::make_shared<test::MemoryNetwork>();
  std::set<PeerId> contacts;
  std::unique_ptr<RoomNode> a;
  std::vector<std::unique_ptr<RoomNode>> nodes;
  Multiaddr a_addr;
};

// The two inbound places are taken (in this order) by these; `a` has also
// dialled a stranger of its own. Then a newcomer arrives.
enum class Holder { idle_stranger, busy_stranger, stranger_idle_since_last, idle_contact };

TEST_F(InboundRoom, past_the_bound_a_stranger_is_closed_and_a_contact_takes_an_idle_strangers_place) {
  struct Case {
    const char* name;
    Holder first, second;
    bool newcomer_is_contact;
    int closed;  // which holder makes room (0, 1), -1: none
  };
  const Case cases[] = {
      {"a stranger past the bound is closed", Holder::idle_stranger, Holder::idle_stranger, false, -1},
      {"a contact takes the place of the stranger idle longest", Holder::idle_stranger, Holder::idle_stranger, true, 0},
      {"idle longest, not connected longest", Holder::stranger_idle_since_last, Holder::idle_stranger, true, 1},
      {"a stranger using a stream keeps its place", Holder::busy_stranger, Holder::idle_stranger, true, 1},
      {"a contact never makes room for a contact", Holder::idle_contact, Holder::idle_stranger, true, 1},
      {"with no idle stranger the contact gets in past the bound", Holder::busy_stranger, Holder::busy_stranger, true,
       -1},
      {"with no idle stranger a stranger is still closed", Holder::busy_stranger, Holder::idle_contact, false, -1},
  };
  run([&]() -> awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Our own dial, to a stranger: not counted, never closed.
      RoomNode& dialled = peer();
      EXPECT_TRUE(dialled.swarm.listen_on(test::memory_addr(0)));
      EXPECT_TRUE(a->swarm.dial(dialled.swarm.listen_addresses().front().with_peer_id(dialled.id())));
      EXPECT_TRUE(co_await until([&] { return on_a(dialled); }));

      RoomNode* holders[2];
      const Holder kinds[2] = {c.first, c.second};
      for (int i = 0; i < 2; ++i) {
        holders[i] = &peer(kinds[i] == Holder::idle_contact);
        EXPECT_TRUE(co_await connect(*holders[i]));
        if (kinds[i] != Holder::idle_stranger && kinds[i] != Holder::idle_contact) co_await hold_stream(*holders[i]);
        co_await pause(10ms);
      }
      for (int i = 0; i < 2; ++i)
        if (kinds[i] == Holder::stranger_idle_since_last) co_await let_go(*holders[i]);

      RoomNode& newcomer = peer(c.newcomer_is_contact);
      EXPECT_TRUE(newcomer.swarm.dial(a_addr));
      if (c.newcomer_is_contact) {
        EXPECT_TRUE(co_await until([&] { return on_a(newcomer); }));
        if (c.closed >= 0) {
          EXPECT_TRUE(co_await until([&] { return !on_a(*holders[c.closed]); }));
        }
      } else {
        // Let in by the transport, then closed once its peer is known.
        for (;;) {
          auto e = co_await newcomer.swarm.next_event();
          if (std::holds_alternative<ConnectionClosed>(e)) break;
        }
      }
      co_await pause(50ms);
      for (int i = 0; i < 2; ++i) EXPECT_EQ(on_a(*holders[i]), i != c.closed) << "holder " << i;
      EXPECT_TRUE(on_a(dialled));
      EXPECT_EQ(on_a(newcomer), c.newcomer_is_contact);

      // Clean up for the next case.
      for (auto& n : nodes) {
        n->ours.reset();
        a->swarm.disconnect_peer(n->id());
      }
      a->streams.held.clear();
      EXPECT_TRUE(co_await until([&] { return a->swarm.connections().empty(); }));
    }
  });
}

class StrangerIdleTime : public InboundRoom {
 protected:
  // Long enough for a stranger to open its stream before it counts as idle.
  StrangerIdleTime() : InboundRoom(1s) {}
};

TEST_F(StrangerIdleTime, closes_only_inbound_connections_of_idle_strangers) {
  run([&]() -> awaitable<void> {
    RoomNode& idle = peer();
    RoomNode& busy = peer();
    RoomNode& contact = peer(true);
    RoomNode& dialled = peer();
    EXPECT_TRUE(co_await connect(idle));
    EXPECT_TRUE(co_await connect(busy));
    co_await hold_stream(busy);
    EXPECT_TRUE(co_await connect(contact));
    EXPECT_TRUE(dialled.swarm.listen_on(test::memory_addr(0)));
    EXPECT_TRUE(a->swarm.dial(dialled.swarm.listen_addresses().front().with_peer_id(dialled.id())));
    EXPECT_TRUE(co_await until([&] { return on_a(dialled); }));

    EXPECT_TRUE(co_await until([&] { return !on_a(idle); }));
    co_await pause(1500ms);  // past the others' idle time too
    EXPECT_TRUE(on_a(busy)) << "a stranger using a stream";
    EXPECT_TRUE(on_a(contact)) << "a contact";
    EXPECT_TRUE(on_a(dialled)) << "our dial";

    // Once its stream is gone the busy stranger is idle, and goes in its turn.
    co_await let_go(busy);
    EXPECT_TRUE(co_await until([&] { return !on_a(busy); }));
    EXPECT_TRUE(on_a(contact));
    EXPECT_TRUE(on_a(dialled));
  });
}

}  // namespace
}  // namespace netstack

#include "netstack/protocols/kad/kad_behaviour.h"

#include <gtest/gtest.h>

#include "tests/netstack/protocols/request_response/tcp_test_node.h"

namespace netstack::kad {
namespace {

using namespace std::chrono_literals;
constexpr const char* kProtocol = "/test/kad/1.0.0";

Config config() {
  Config c;
  c.protocol = kProtocol;
  c.request_timeout = 5s;
  return c;
}

struct Node : test::TcpNode {
  explicit Node(boost::asio::io_context& io) : TcpNode(io), kad(swarm.local_peer_id(), config()) {
    swarm.add_behaviour(kad);
    addr = listen();
    boost::asio::co_spawn(io, pump(), boost::asio::detached);
  }
  awaitable<void> pump() {
    for (;;) {
      co_await swarm.next_event();
      while (auto e = kad.poll()) events.push_back(std::move(*e));
    }
  }
  void make_server() { swarm.add_external_address(addr.without_peer_id()); }
  template <class T>
  std::vector<T> all() const {
    return test::events_of<T>(events);
  }
  std::optional<QueryProgressed> last_of(QueryId id) const {
    for (const auto& q : all<QueryProgressed>())
      if (q.id == id && q.last) return q;
    return std::nullopt;
  }

  Behaviour kad;
  Multiaddr addr;
  std::vector<Event> events;
};

class KadBehaviourTest : public ::testing::Test {
 protected:
  Node& add() {
    nodes.push_back(std::make_unique<Node>(io));
    return *nodes.back();
  }
  void run(std::function<awaitable<void>()> body) {
    std::vector<Swarm*> swarms;
    for (auto& n : nodes) swarms.push_back(&n->swarm);
    test::run_test(io, swarms, std::move(body));
  }
  boost::asio::io_context io;
  std::vector<std::unique_ptr<Node>> nodes;
};

TEST_F(KadBehaviourTest, a_client_asks_but_is_not_asked_until_an_external_address_is_confirmed) {
  Node& a = add();
  Node& b = add();
  run([&]() -> awaitable<void> {
    EXPECT_EQ(a.kad.mode(), Mode::client);
    EXPECT_TRUE(a.kad.inbound_protocols().empty());
    a.make_server();
    co_await test::wait_until([&] { return !a.all<ModeChanged>().empty(); });
    EXPECT_EQ(a.all<ModeChanged>()[0].mode, Mode::server);
    EXPECT_EQ(a.kad.inbound_protocols(), std::vector<std::string>{kProtocol});

    // b (a client) can query a; a cannot query b.
    b.kad.add_address(a.id(), a.addr);
    const QueryId from_b = b.kad.get_closest_peers(PeerId::random());
    co_await test::wait_until([&] { return b.last_of(from_b).has_value(); });
    EXPECT_EQ(b.last_of(from_b)->stats.successes, 1u);
    EXPECT_EQ(a.all<InboundRequest>().size(), 1u);

    a.kad.add_address(b.id(), b.addr);
    const QueryId from_a = a.kad.get_closest_peers(PeerId::random());
    co_await test::wait_until([&] { return a.last_of(from_a).has_value(); });
    EXPECT_EQ(a.last_of(from_a)->stats.successes, 0u);
    EXPECT_EQ(a.last_of(from_a)->stats.failures, 1u);
    EXPECT_TRUE(b.all<InboundRequest>().empty());
    // A peer that refused the protocol leaves the routing table.
    EXPECT_EQ(a.kad.routing_table().find(b.id()), nullptr);
  });
}

TEST_F(KadBehaviourTest, bootstrap_from_one_peer_finds_the_others_and_a_lookup_finds_a_peer) {
  Node& entry = add();
  std::vector<Node*> servers{&entry};
  for (int i = 0; i < 5; ++i) servers.push_back(&add());
  Node& newcomer = add();
  run([&]() -> awaitable<void> {
    for (auto* s : servers) s->make_server();
    // The entry knows everyone; the others know only the entry.
    for (std::size_t i = 1; i < servers.size(); ++i) {
      entry.kad.add_address(servers[i]->id(), servers[i]->addr);
      servers[i]->kad.add_address(entry.id(), entry.addr);
    }
    EXPECT_EQ(newcomer.kad.bootstrap().error(), make_error_code(Error::no_known_peers));

    newcomer.kad.add_address(entry.id(), entry.addr);
    auto id = newcomer.kad.bootstrap();
    CO_REQUIRE(id.has_value());
    co_await test::wait_until([&] { return newcomer.last_of(*id).has_value(); });
    auto done = *newcomer.last_of(*id);
    EXPECT_FALSE(done.error);
    EXPECT_EQ(done.kind, QueryKind::bootstrap);
    EXPECT_EQ(newcomer.kad.routing_table().size(), servers.size());
    for (auto* s : servers) EXPECT_NE(newcomer.kad.routing_table().find(s->id()), nullptr);

    // A peer only the entry knew: the lookup returns it first, with its address.
    Node& target = *servers[3];
    const QueryId lookup = newcomer.kad.get_closest_peers(target.id());
    co_await test::wait_until([&] { return newcomer.last_of(lookup).has_value(); });
    auto found = *newcomer.last_of(lookup);
    CO_REQUIRE(!found.peers.empty());
    EXPECT_EQ(found.peers[0].id, target.id());
    EXPECT_NE(std::find(found.peers[0].addresses.begin(), found.peers[0].addresses.end(), target.addr.without_peer_id()),
              found.peers[0].addresses.end());
    EXPECT_EQ(found.key, target.id().bytes());
  });
}

TEST_F(KadBehaviourTest, a_new_peer_in_a_small_table_starts_a_bootstrap_by_itself) {
  Node& a = add();
  Node& b = add();
  run([&]() -> awaitable<void> {
    b.make_server();
    a.kad.add_address(b.id(), b.addr);  // no bootstrap() call
    co_await test::wait_until([&] {
      for (const auto& q : a.all<QueryProgressed>())
        if (q.kind == QueryKind::bootstrap && q.last) return true;
      return false;
    });
    EXPECT_FALSE(b.all<InboundRequest>().empty());
  });
}

TEST_F(KadBehaviourTest, identify_reports_put_peers_offering_the_protocol_in_the_table) {
  Node& a = add();
  Node& b = add();
  run([&]() -> awaitable<void> {
    a.swarm.dial(b.addr).value();
    co_await test::wait_until([&] { return a.swarm.is_connected(b.id()); });
    // Offered: the dialled address (and the listen addresses) enter the table.
    const std::vector<std::string> both{"/other/1.0.0", kProtocol}, other_only{"/other/1.0.0"}, ours{kProtocol};
    a.kad.on_peer_protocols(b.id(), both, {});
    const auto* entry = a.kad.routing_table().find(b.id());
    CO_REQUIRE(entry != nullptr);
    EXPECT_EQ(entry->status, NodeStatus::connected);
    EXPECT_EQ(entry->node.addresses, std::vector{b.addr.without_peer_id()});
    co_await test::wait_until([&] { return !a.all<RoutingUpdated>().empty(); });
    EXPECT_TRUE(a.all<RoutingUpdated>()[0].is_new_peer);

    // Not offered any more: removed.
    a.kad.on_peer_protocols(b.id(), other_only, {});
    EXPECT_EQ(a.kad.routing_table().find(b.id()), nullptr);

    // Offered by a peer we did not dial and that lists no address.
    b.kad.on_peer_protocols(a.id(), ours, {});
    co_await test::wait_until([&] { return !b.all<UnroutablePeer>().empty(); });
    EXPECT_EQ(b.kad.routing_table().size(), 0u);
  });
}

// One request on a fresh stream; the answer.
awaitable<Result<Message>> ask(Swarm& swarm, ConnectionId conn, Message m) {
  std::vector<std::string> protocols{kProtocol};
  auto s = co_await swarm.open_stream(conn, std::move(protocols));
  if (!s) co_return s.error();
  if (auto w = co_await write_length_prefixed(**s, encode_body(m)); !w) co_return w.error();
  auto body = co_await read_length_prefixed(**s, kMaxMessageSize);
  if (!body) co_return body.error();
  co_return decode_body(*body);
}

// One request that gets no answer.
awaitable<void> tell(Swarm& swarm, ConnectionId conn, Message m) {
  std::vector<std::string> protocols{kProtocol};
  auto s = co_await swarm.open_stream(conn, std::move(protocols));
  if (!s) co_return;
  (void)co_await write_length_prefixed(**s, encode_body(m));
  (void)co_await (*s)->close();
}

// Raw requests to a server, answered from its routing table and store.
// g++ 12 misreads Asio's coroutine frame allocator in this function (a
// false -Wmismatched-new-delete).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<void> serve_from_table_and_store(Node& server, Node& asker, PeerId known, Multiaddr known_addr) {
    server.make_server();
    server.kad.add_address(known, known_addr);
    asker.swarm.dial(server.addr).value();
    co_await test::wait_until([&] { return asker.swarm.is_connected(server.id()); });
    const ConnectionId conn = asker.swarm.connections_to(server.id()).front();


    const Message find{MessageType::find_node, known.bytes(), std::nullopt, {}, {}};
    auto found = co_await ask(asker.swarm, conn, find);
    CO_REQUIRE(found.has_value());
    CO_REQUIRE(found->closer_peers.size() == 1u);
    EXPECT_EQ(found->closer_peers[0].id, known);
    EXPECT_EQ(found->closer_peers[0].addresses, std::vector{known_addr});

    const Bytes key{'k', 'e', 'y'};
    const Message put_request{MessageType::put_value, key, WireRecord{key, {1, 2, 3}}, {}, {}};
    auto put = co_await ask(asker.swarm, conn, put_request);
    CO_REQUIRE(put.has_value());
    EXPECT_EQ(put->record->value, (Bytes{1, 2, 3}));
    const Message get_request{MessageType::get_value, key, std::nullopt, {}, {}};
    auto got = co_await ask(asker.swarm, conn, get_request);
    CO_REQUIRE(got.has_value() && got->record.has_value());
    EXPECT_EQ(got->record->value, (Bytes{1, 2, 3}));

    // Only the sender's own provider entry is taken.
    const Multiaddr mine = Multiaddr::from_string("/ip4/10.9.9.9/tcp/1").value();
    const Message add{MessageType::add_provider, key, std::nullopt, {},
                      {PeerInfo{asker.id(), {mine}, {}}, PeerInfo{known, {known_addr}, {}}}};
    co_await tell(asker.swarm, conn, add);
    co_await test::wait_until([&] { return server.kad.store().provider_key_count() == 1; });
    const Message providers_request{MessageType::get_providers, key, std::nullopt, {}, {}};
    auto providers = co_await ask(asker.swarm, conn, providers_request);
    CO_REQUIRE(providers.has_value());
    CO_REQUIRE(providers->provider_peers.size() == 1u);
    EXPECT_EQ(providers->provider_peers[0].id, asker.id());
    EXPECT_EQ(providers->provider_peers[0].addresses, std::vector{mine});

    std::size_t find_nodes = 0;
    for (const auto& r : server.all<InboundRequest>()) find_nodes += r.type == MessageType::find_node;
    EXPECT_EQ(find_nodes, 1u);
}

#pragma GCC diagnostic pop

TEST_F(KadBehaviourTest, inbound_requests_are_answered_from_the_table_and_the_store) {
  Node& server = add();
  Node& asker = add();
  const PeerId known = PeerId::random();
  const Multiaddr known_addr = Multiaddr::from_string("/ip4/10.1.2.3/tcp/4001").value();
  run([&] { return serve_from_table_and_store(server, asker, known, known_addr); });
}

}  // namespace
}  // namespace netstack::kad

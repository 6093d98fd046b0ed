/*
 * Runs complete nodes against each other over TCP within one io_context. Each Node joins a swarm
 * to a Kademlia behaviour, and its pump coroutine moves the behaviour's events into a list. A test
 * starts a query, keeps the returned id and waits until the list holds the matching closing event.
 * Nodes start as clients and take requests only after make_server(), so that call precedes any
 * query meant to reach them. Nodes must be added before run(), which collects their swarms once.
 */
#include "netstack/protocols/kad/kad_behaviour.h"

#include <gtest/gtest.h>

#include "tests/netstack/protocols/request_response/tcp_test_node.h"

namespace netstack::kad {
namespace {

using namespace std::chrono_literals;
// Shared by the behaviours and by the raw streams of ask() and tell(), which would be refused
// under another name.
constexpr const char* kProtocol = "/test/kad/1.0.0";

Config config() {
  Config c;
  c.protocol = kProtocol;
  c.request_timeout = 5s;
  return c;
}

struct Node : test::TcpNode {
  // The TcpNode base is built first, so its swarm already exists when kad asks it for the local
  // peer id.
  explicit Node(boost::asio::io_context& io, Config c = config()) : TcpNode(io), kad(swarm.local_peer_id(), std::move(c)) {
    // Registered before listening, so that the behaviour is in place when the first connection
    // arrives.
    swarm.add_behaviour(kad);
    addr = listen();
    // The detached coroutine keeps using this node through `this`, so a Node must not move or die
    // while the io_context still runs it.
    boost::asio::co_spawn(io, pump(), boost::asio::detached);
  }
  awaitable<void> pump() {
    for (;;) {
      // Awaiting swarm events is what wakes the loop. The behaviour's queue is then drained
      // completely, since a leftover event would sit there until the swarm produced another one.
      co_await swarm.next_event();
      while (auto e = kad.poll()) events.push_back(std::move(*e));
    }
  }
  // The mode is not set directly: the behaviour becomes a server on learning of an external
  // address, and reports it later with ModeChanged. The address is passed without the peer id that
  // listen() puts on it.
  void make_server() { swarm.add_external_address(addr.without_peer_id()); }
  template <class T>
  std::vector<T> all() const {
    // Returns copies, so they stay valid while the pump appends to the list.
    return test::events_of<T>(events);
  }
  // A query can report progress several times, so just the report marked as last counts. Until it
  // arrives the result is empty, which lets wait_until() poll this method.
  std::optional<QueryProgressed> last_of(QueryId id) const {
    for (const auto& q : all<QueryProgressed>())
      if (q.id == id && q.last) return q;
    return std::nullopt;
  }
  // The counterpart of last_of() for events that close an operation themselves and carry no `last`
  // flag.
  template <class T>
  std::optional<T> done(QueryId id) const {
    for (const auto& d : all<T>())
      if (d.id == id) return d;
    return std::nullopt;
  }
  // A put round of `op` that stored the record at `peer`.
  bool stored(RecordOp op, const PeerId& peer) const {
    // Searches by operation and peer instead of by id, because caching, replication and
    // republishing start by themselves and no call hands the test their ids.
    for (const auto& d : all<PutRecordDone>()) {
      if (d.op == op && std::find(d.stored_at.begin(), d.stored_at.end(), peer) != d.stored_at.end()) return true;
    }
    return false;
  }
  // Reads this node's own store without any network request. An expired record shows up as absent.
  std::optional<Record> held(const Bytes& key) { return kad.store().get(key, Clock::now()); }

  Behaviour kad;
  Multiaddr addr;
  // Never cleared, so counts and searches cover everything since the node was created.
  std::vector<Event> events;
};

class KadBehaviourTest : public ::testing::Test {
 protected:
  Node& add(Config c = config()) {
    nodes.push_back(std::make_unique<Node>(io, std::move(c)));
    // The reference survives later add() calls: a growing vector moves the unique_ptrs and not the
    // nodes they own.
    return *nodes.back();
  }
  // The entry and `count` more nodes.
  std::vector<Node*> add_servers(std::size_t count) {
    // The entry is always at index 0, so add_servers(5) returns six nodes.
    std::vector<Node*> servers{&add()};
    for (std::size_t i = 0; i < count; ++i) servers.push_back(&add());
    return servers;
  }
  // Makes them servers; the entry knows them all, they know only the entry
  // (inside run()).
  static void link_to_entry(const std::vector<Node*>& servers) {
    Node& entry = *servers[0];
    // All are servers before any address is handed out. A newly learned peer can be queried at
    // once by an automatic bootstrap, and one that refuses the protocol is dropped from the
    // routing table.
    for (auto* s : servers) s->make_server();
    for (std::size_t i = 1; i < servers.size(); ++i) {
      entry.kad.add_address(servers[i]->id(), servers[i]->addr);
      servers[i]->kad.add_address(entry.id(), entry.addr);
    }
  }
  void run(std::function<awaitable<void>()> body) {
    std::vector<Swarm*> swarms;
    for (auto& n : nodes) swarms.push_back(&n->swarm);
    test::run_test(io, swarms, std::move(body));
  }
  // Declared before the nodes and thus destroyed after them, since they are built on a reference
  // to it.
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
    // The change arrives as an event through the pump, so it cannot be expected right after
    // make_server().
    co_await test::wait_until([&] { return !a.all<ModeChanged>().empty(); });
    EXPECT_EQ(a.all<ModeChanged>()[0].mode, Mode::server);
    EXPECT_EQ(a.kad.inbound_protocols(), std::vector<std::string>{kProtocol});

    // b (a client) can query a; a cannot query b.
    b.kad.add_address(a.id(), a.addr);
    // With a single known peer the random target does not matter: the lookup has just a to ask.
    const QueryId from_b = b.kad.get_closest_peers(PeerId::random());
    co_await test::wait_until([&] { return b.last_of(from_b).has_value(); });
    EXPECT_EQ(b.last_of(from_b)->stats.successes, 1u);
    EXPECT_EQ(a.all<InboundRequest>().size(), 1u);

    a.kad.add_address(b.id(), b.addr);
    const QueryId from_a = a.kad.get_closest_peers(PeerId::random());
    co_await test::wait_until([&] { return a.last_of(from_a).has_value(); });
    EXPECT_EQ(a.last_of(from_a)->stats.successes, 0u);
    // The lookup itself still finishes. The refusal is counted in its statistics as a failed
    // request.
    EXPECT_EQ(a.last_of(from_a)->stats.failures, 1u);
    // The protocol is refused when the stream is opened, so no request ever reaches b's behaviour.
    EXPECT_TRUE(b.all<InboundRequest>().empty());
    // A peer that refused the protocol leaves the routing table.
    EXPECT_EQ(a.kad.routing_table().find(b.id()), nullptr);
  });
}

TEST_F(KadBehaviourTest, bootstrap_from_one_peer_finds_the_others_and_a_lookup_finds_a_peer) {
  const std::vector<Node*> servers = add_servers(5);
  Node& entry = *servers[0];
  Node& newcomer = add();
  run([&]() -> awaitable<void> {
    link_to_entry(servers);
    // An empty routing table is reported at once through the result, and no query is started.
    EXPECT_EQ(newcomer.kad.bootstrap().error(), make_error_code(Error::no_known_peers));

    newcomer.kad.add_address(entry.id(), entry.addr);
    auto id = newcomer.kad.bootstrap();
    // GoogleTest's ASSERT macros leave with a plain return, which a coroutine must not contain.
    // CO_REQUIRE stands in wherever later lines depend on the check.
    CO_REQUIRE(id.has_value());
    co_await test::wait_until([&] { return newcomer.last_of(*id).has_value(); });
    auto done = *newcomer.last_of(*id);
    EXPECT_FALSE(done.error);
    EXPECT_EQ(done.kind, QueryKind::bootstrap);
    // The entry and the five others make six. Five of them were learned from answers, as the
    // newcomer was given only the entry's address.
    EXPECT_EQ(newcomer.kad.routing_table().size(), servers.size());
    for (auto* s : servers) EXPECT_NE(newcomer.kad.routing_table().find(s->id()), nullptr);

    // A peer only the entry knew: the lookup returns it first, with its address.
    Node& target = *servers[3];
    const QueryId lookup = newcomer.kad.get_closest_peers(target.id());
    co_await test::wait_until([&] { return newcomer.last_of(lookup).has_value(); });
    auto found = *newcomer.last_of(lookup);
    CO_REQUIRE(!found.peers.empty());
    // The target is at distance zero from itself, so it must come first once it is found.
    EXPECT_EQ(found.peers[0].id, target.id());
    EXPECT_NE(std::find(found.peers[0].addresses.begin(), found.peers[0].addresses.end(), target.addr.without_peer_id()),
              found.peers[0].addresses.end());
    // The result carries the raw bytes of the peer id that was asked for, not a derived key.
    EXPECT_TRUE(std::ranges::equal(found.key, target.id().bytes()));
  });
}

TEST_F(KadBehaviourTest, a_new_peer_in_a_small_table_starts_a_bootstrap_by_itself) {
  Node& a = add();
  Node& b = add();
  run([&]() -> awaitable<void> {
    b.make_server();
    a.kad.add_address(b.id(), b.addr);  // no bootstrap() call
    // No id is known for a query the behaviour started by itself, so the wait searches by kind.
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
    // Called by hand in place of a real report. The empty address list leaves the dialled address
    // as the sole source for the entry checked below.
    a.kad.on_peer_protocols(b.id(), both, {});
    // Do not use this pointer after the next protocol report, which removes the entry.
    const auto* entry = a.kad.routing_table().find(b.id());
    CO_REQUIRE(entry != nullptr);
    EXPECT_EQ(entry->status, NodeStatus::connected);
    EXPECT_EQ(entry->node.addresses, std::vector{b.addr.without_peer_id()});
    // The table changes within the call above, but its event reaches the list only when the pump
    // next runs.
    co_await test::wait_until([&] { return !a.all<RoutingUpdated>().empty(); });
    EXPECT_TRUE(a.all<RoutingUpdated>()[0].is_new_peer);

    // Not offered any more: removed.
    a.kad.on_peer_protocols(b.id(), other_only, {});
    EXPECT_EQ(a.kad.routing_table().find(b.id()), nullptr);

    // Offered by a peer we did not dial and that lists no address.
    b.kad.on_peer_protocols(a.id(), ours, {});
    co_await test::wait_until([&] { return !b.all<UnroutablePeer>().empty(); });
    // The unroutable peer is reported instead of being stored without an address.
    EXPECT_EQ(b.kad.routing_table().size(), 0u);
  });
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// g++ 12 misreads Asio's coroutine frame allocator in the two tests below (a
// false -Wmismatched-new-delete).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
TEST_F(KadBehaviourTest, a_record_put_is_found_by_a_lookup_and_cached_at_the_closest_peer_without_it) {
  // Four servers in all, the entry included.
  const std::vector<Node*> servers = add_servers(3);
  Node& entry = *servers[0];
  Node& writer = add();
  Node& reader = add();
  run([&]() -> awaitable<void> {
    link_to_entry(servers);
    // The writer knows only the entry; its lookup finds the others.
    const Bytes key = text("/t/greeting"), value = text("hello");
    writer.kad.add_address(entry.id(), entry.addr);
    auto put = writer.kad.put_record(key, value);
    CO_REQUIRE(put.has_value());
    co_await test::wait_until([&] { return writer.done<PutRecordDone>(*put).has_value(); });
    const auto put_done = *writer.done<PutRecordDone>(*put);
    EXPECT_FALSE(put_done.error);
    EXPECT_EQ(put_done.op, RecordOp::put);
    // All four hold the record although the writer was told of one: the put first looks up the
    // peers closest to the key, then stores there.
    EXPECT_EQ(put_done.stored_at.size(), servers.size());
    for (auto* s : servers) {
      auto r = s->held(key);
      CO_REQUIRE(r.has_value());
      EXPECT_EQ(r->value, value);
      EXPECT_EQ(r->publisher, writer.id());
    }
    // The writer keeps a copy too, with itself as publisher. The local lookup further down depends
    // on it.
    EXPECT_EQ(writer.held(key)->publisher, writer.id());

    // The entry lost its copy: the reader, who knows only the entry, asks
    // on and caches the record there.
    entry.kad.store().remove(key);
    reader.kad.add_address(entry.id(), entry.addr);
    const QueryId get = reader.kad.get_record(key);
    co_await test::wait_until([&] { return reader.done<GetRecordDone>(get).has_value(); });
    const auto got = *reader.done<GetRecordDone>(get);
    EXPECT_FALSE(got.error);
    CO_REQUIRE(got.record.has_value());
    EXPECT_EQ(got.record->value, value);
    EXPECT_NE(got.from, entry.id());
    // Caching is a put round of its own that may end after the lookup has reported its result, so
    // it needs a separate wait.
    co_await test::wait_until([&] { return reader.stored(RecordOp::cache, entry.id()); });
    EXPECT_EQ(entry.held(key)->value, value);
    EXPECT_FALSE(reader.held(key).has_value());  // a reader keeps nothing

    // Kept here: answered at once, from us.
    const QueryId local = writer.kad.get_record(key);
    co_await test::wait_until([&] { return writer.done<GetRecordDone>(local).has_value(); });
    EXPECT_EQ(writer.done<GetRecordDone>(local)->from, writer.id());
    EXPECT_EQ(writer.done<GetRecordDone>(local)->record->value, value);
    // A key nobody holds ends in an error event once the lookup is through, not in an endless
    // query.
    const QueryId missing = reader.kad.get_record(text("/t/nothing"));
    co_await test::wait_until([&] { return reader.done<GetRecordDone>(missing).has_value(); });
    EXPECT_EQ(reader.done<GetRecordDone>(missing)->error, make_error_code(Error::not_found));
    EXPECT_FALSE(reader.done<GetRecordDone>(missing)->record.has_value());

    // Nothing is put that the local store would refuse.
    EXPECT_EQ(writer.kad.put_record(text("/t/big"), Bytes(config().store.max_value_bytes + 1, 1)).error(),
              make_error_code(Error::value_too_large));
  });
}

TEST_F(KadBehaviourTest, records_are_replicated_and_republished_to_a_peer_that_arrives_later) {
  Config fast = config();
  // Fractions of a second, so that the periodic rounds happen several times within the test.
  fast.record_replication_interval = 200ms;
  fast.record_publication_interval = 300ms;
  Node& publisher = add(fast);
  Node& keeper = add(fast);
  Node& later = add(fast);
  run([&]() -> awaitable<void> {
    // The third node is a server from the start but gets nothing until the others learn its
    // address below.
    for (auto* n : {&publisher, &keeper, &later}) n->make_server();
    publisher.kad.add_address(keeper.id(), keeper.addr);
    keeper.kad.add_address(publisher.id(), publisher.addr);
    const Bytes key = text("/t/kept"), value = text("still here");
    auto put = publisher.kad.put_record(key, value);
    CO_REQUIRE(put.has_value());
    co_await test::wait_until([&] { return publisher.done<PutRecordDone>(*put).has_value(); });
    // stored_at lists remote peers only: the publisher's own copy is not in it.
    EXPECT_EQ(publisher.done<PutRecordDone>(*put)->stored_at, std::vector{keeper.id()});
    // Taken before any republishing, to be compared with the renewed expiry at the end.
    const auto first_expiry = *publisher.held(key)->expires;

    // The newcomer gets the record from both: published again by its
    // publisher, replicated by the peer that kept it.
    publisher.kad.add_address(later.id(), later.addr);
    keeper.kad.add_address(later.id(), later.addr);
    co_await test::wait_until([&] { return publisher.stored(RecordOp::publish, later.id()); });
    co_await test::wait_until([&] { return keeper.stored(RecordOp::replicate, later.id()); });
    EXPECT_EQ(later.held(key)->value, value);
    // Who runs which round depends on the record's publisher: the publisher republishes and does
    // not replicate its own record, while a node holding someone else's record replicates and does
    // not republish.
    EXPECT_FALSE(keeper.stored(RecordOp::publish, later.id()));
    EXPECT_FALSE(publisher.stored(RecordOp::replicate, later.id()));
    // Publishing renews our own record's lifetime; copies coming back leave it ours.
    EXPECT_GT(*publisher.held(key)->expires, first_expiry);
    EXPECT_EQ(publisher.held(key)->publisher, publisher.id());
  });
}
#pragma GCC diagnostic pop

// One request on a fresh stream; the answer.
awaitable<Result<Message>> ask(Swarm& swarm, ConnectionId conn, Message m) {
  // A failure to open, write, read or decode is returned as the error, so callers check a single
  // result.
  std::vector<std::string> protocols{kProtocol};
  auto s = co_await swarm.open_stream(conn, std::move(protocols));
  if (!s) co_return s.error();
  if (auto w = co_await write_length_prefixed(**s, encode_body(m)); !w) co_return w.error();
  // The size limit caps how large a body the announced length can make this side read.
  auto body = co_await read_length_prefixed(**s, kMaxMessageSize);
  if (!body) co_return body.error();
  co_return decode_body(*body);
}

// One request that gets no answer.
awaitable<void> tell(Swarm& swarm, ConnectionId conn, Message m) {
  // Failures are swallowed here, so the caller has to look for the effect on the server.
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
    // Must precede the first request: a client offers no protocol, and the stream would be
    // refused.
    server.make_server();
    // No node runs behind this id. It exists purely as a table entry that answers can name.
    server.kad.add_address(known, known_addr);
    asker.swarm.dial(server.addr).value();
    co_await test::wait_until([&] { return asker.swarm.is_connected(server.id()); });
    const ConnectionId conn = asker.swarm.connections_to(server.id()).front();


    // A find_node request carries the raw bytes of the peer id as its key.
    const Message find{MessageType::find_node, Bytes(known.bytes().begin(), known.bytes().end()), std::nullopt, {}, {}};
    auto found = co_await ask(asker.swarm, conn, find);
    CO_REQUIRE(found.has_value());
    // The asker is not among the closer peers, as it is a client and never entered the table.
    CO_REQUIRE(found->closer_peers.size() == 1u);
    EXPECT_EQ(found->closer_peers[0].id, known);
    EXPECT_EQ(found->closer_peers[0].addresses, std::vector{known_addr});

    const Bytes key{'k', 'e', 'y'};
    const Message put_request{MessageType::put_value, key, WireRecord{key, {1, 2, 3}}, {}, {}};
    auto put = co_await ask(asker.swarm, conn, put_request);
    CO_REQUIRE(put.has_value());
    // A put is answered with the record it stored, so the reply already confirms the value.
    EXPECT_EQ(put->record->value, (Bytes{1, 2, 3}));
    const Message get_request{MessageType::get_value, key, std::nullopt, {}, {}};
    // Goes over a new stream, so the value can only come from the store and not from per-stream
    // state.
    auto got = co_await ask(asker.swarm, conn, get_request);
    CO_REQUIRE(got.has_value() && got->record.has_value());
    EXPECT_EQ(got->record->value, (Bytes{1, 2, 3}));

    // Only the sender's own provider entry is taken.
    const Multiaddr mine = Multiaddr::from_string("/ip4/10.9.9.9/tcp/1").value();
    // Names two providers, the asker and the unrelated `known`. The server knows who sent the
    // message and can tell that the second entry is not the sender's own.
    const Message add{MessageType::add_provider, key, std::nullopt, {},
                      {PeerInfo{asker.id(), {mine}, {}}, PeerInfo{known, {known_addr}, {}}}};
    co_await tell(asker.swarm, conn, add);
    // There is no reply to wait for, so the growing key count shows when the message has been
    // handled. Asking for providers earlier could find none.
    co_await test::wait_until([&] { return server.kad.store().provider_key_count() == 1; });
    const Message providers_request{MessageType::get_providers, key, std::nullopt, {}, {}};
    auto providers = co_await ask(asker.swarm, conn, providers_request);
    CO_REQUIRE(providers.has_value());
    CO_REQUIRE(providers->provider_peers.size() == 1u);
    EXPECT_EQ(providers->provider_peers[0].id, asker.id());
    EXPECT_EQ(providers->provider_peers[0].addresses, std::vector{mine});

    std::size_t find_nodes = 0;
    // Adds 0 or 1 for each event. The put, get and provider requests are reported as well, under
    // their own types, and must not count here.
    for (const auto& r : server.all<InboundRequest>()) find_nodes += r.type == MessageType::find_node;
    EXPECT_EQ(find_nodes, 1u);
}

#pragma GCC diagnostic pop

TEST_F(KadBehaviourTest, inbound_requests_are_answered_from_the_table_and_the_store) {
  Node& server = add();
  Node& asker = add();
  const PeerId known = PeerId::random();
  const Multiaddr known_addr = Multiaddr::from_string("/ip4/10.1.2.3/tcp/4001").value();
  // The coroutine takes the peer id and address by value and keeps them in its own frame. The two
  // nodes are references and belong to the fixture, which outlives the run.
  run([&] { return serve_from_table_and_store(server, asker, known, known_addr); });
}

}  // namespace
}  // namespace netstack::kad

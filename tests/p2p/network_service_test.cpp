// The network service on loopback: listening, connecting two services,
// status answers, command failures and shut-down; and its handlers driven
// with made-up events on a service that is not running.
#include <gtest/gtest.h>

#include "tests/p2p/p2p_test_util.h"

namespace ostrel::p2p {
namespace {

using test::run_test;
namespace asio = boost::asio;

// Unwraps the parse result without looking at it, so pass text known to parse. The malformed relay
// entry in a later test is therefore given as a plain string in the config.
Multiaddr addr(const std::string& s) { return Multiaddr::from_string(s).value(); }

// Folds success and failure into one string, so that comparing with "ok" prints the actual error
// text when a test fails.
std::string error_text(const Result<void>& r) { return r ? std::string("ok") : r.error().text(); }

// The first loopback TCP address a service listens on, with its /p2p/ id.
asio::awaitable<std::string> tcp_address(const test::RunningService& s) {
  // Asks up to 200 times with a 10 ms pause, about 2 s of waiting in all, because a service may
  // not have its listen address yet at the first question. The /tcp/ prefix passes over QUIC
  // addresses, which are UDP.
  for (int i = 0; i < 200; ++i) {
    // The result stays in a named local because the inner loop walks over its value(): looping
    // over the value of a temporary could leave the range dangling.
    auto addresses = co_await s.handle.get_listening_addresses();
    for (const auto& a : addresses.value())
      if (a.starts_with("/ip4/127.0.0.1/tcp/")) co_return a;
    co_await test::sleep_for(std::chrono::milliseconds(10));
  }
  // Throwing ends the calling test with a clear reason, where an empty string would turn up later
  // as a confusing parse or dial failure.
  throw std::runtime_error("no loopback address");
}

using test::shut_down;

// Reads the counters before anything can connect, then checks both transports in two ways: TCP
// through the address list, QUIC through the event stream.
TEST(NetworkService, FreshServiceReportsZeroStatsAndItsListenAddresses) {
  asio::io_context io;
  run_test(io, []() -> asio::awaitable<void> {
    auto s = co_await test::start_service();
    auto stats = (co_await s.handle.get_stats()).value();
    EXPECT_EQ(stats.connected_peers, 0u);
    EXPECT_EQ(stats.total_bytes_in, 0u);
    EXPECT_EQ(stats.nat_status, NatStatus::Unknown);
    EXPECT_TRUE(stats.relay_addresses.empty());
    EXPECT_TRUE((co_await s.handle.get_connected_peers()).value().empty());

    const std::string tcp = co_await tcp_address(s);
    // A listed address carries the service's own id as its last part, which is what lets another
    // service use it directly as a bootstrap address.
    EXPECT_TRUE(tcp.ends_with("/p2p/" + s.peer.to_base58())) << tcp;
    // The event's address ends at the transport, without the /p2p/ suffix that the listed address
    // above has. A predicate looking for the peer id would not match here.
    auto quic = co_await s.wait_event([](const NetworkEvent& e) {
      auto* l = std::get_if<events::ListeningOn>(&e);
      return l && l->address.ends_with("/quic-v1");
    });
    EXPECT_TRUE(quic.has_value());
    co_await shut_down(s);
  }());
}

// Builds a predicate for wait_event. Events name the peer by its base58 text, so the id is
// converted once and captured by value; the predicate then does not depend on the PeerId
// reference, which may be gone when it runs.
std::function<bool(const NetworkEvent&)> connected_to(const PeerId& p) {
  return [id = p.to_base58()](const NetworkEvent& e) {
    auto* c = std::get_if<events::PeerConnected>(&e);
    return c && c->peer_id == id;
  };
}

// The counterpart for the end of a connection, with the same capture by value.
std::function<bool(const NetworkEvent&)> disconnected_from(const PeerId& p) {
  return [id = p.to_base58()](const NetworkEvent& e) {
    auto* d = std::get_if<events::PeerDisconnected>(&e);
    return d && d->peer_id == id;
  };
}

// Takes one connection through its whole life, seen from both ends: a dials b, identify completes
// the peer entry, a disconnects, and each side reports the change in its own event stream.
TEST(NetworkService, TwoServicesConnectIdentifyAndDisconnect) {
  asio::io_context io;
  run_test(io, []() -> asio::awaitable<void> {
    auto a = co_await test::start_service();
    auto b = co_await test::start_service();
    const std::string b_addr = co_await tcp_address(b);
    const Multiaddr target = addr(b_addr);
    // This command is what makes a dial b. The address comes from the list of b and so has the
    // /p2p/ part that the command insists on. An "ok" says the dial was started; that it succeeded
    // shows in the events awaited below.
    const auto added = co_await a.handle.add_bootstrap_node(target);
    EXPECT_EQ(error_text(added), "ok");
    // Kademlia now knows a peer, so a bootstrap starts. (Asked at once: b has
    // no confirmed address, so it answers no Kademlia requests, and a drops it
    // from its table once a query to b is refused.)
    EXPECT_EQ(error_text(co_await a.handle.bootstrap()), "ok");
    // Each service has its own event stream, so both are waited for. Going on after the first
    // would allow the later steps to run while b has not yet reported the connection.
    const auto a_saw = co_await a.wait_event(connected_to(b.peer));
    EXPECT_TRUE(a_saw);
    const auto b_saw = co_await b.wait_event(connected_to(a.peer));
    EXPECT_TRUE(b_saw);

    // Identify fills in the versions of the connected peer.
    std::optional<PeerInfo> seen;
    // Polls for up to 500 rounds of 10 ms, about 5 s, and stops as soon as a protocol version is
    // there. The peer is listed from the moment it connects, so finding it is not enough. If the
    // version never arrives, seen keeps the last entry and the comparison below fails with a
    // readable value.
    for (int i = 0; i < 500 && !(seen && seen->protocol_version); ++i) {
      auto peers = (co_await a.handle.get_connected_peers()).value();
      for (const auto& p : peers)
        if (p.peer_id == b.peer.to_base58()) seen = p;
      co_await test::sleep_for(std::chrono::milliseconds(10));
    }
    // gtest's ASSERT macros return with a plain return statement, which a coroutine does not
    // allow, so coroutine bodies here use CO_ASSERT wherever later lines depend on the condition.
    CO_ASSERT(seen);
    EXPECT_EQ(seen->peer_id, b.peer.to_base58());
    EXPECT_EQ(seen->protocol_version, std::optional<std::string>("/ostrel/1.0.0"));
    CO_ASSERT(seen->addresses.size() == 1u);
    // The test services run no mDNS, so the connection is a's dial to b's TCP address.
    EXPECT_TRUE(b_addr.starts_with(seen->addresses[0])) << seen->addresses[0];
    const auto stats = co_await a.handle.get_stats();
    EXPECT_GE(stats.value().connected_peers, 1u);

    NetworkCommand disconnect = cmd::DisconnectPeer{b.peer};
    // Two layers are checked: the Result says whether the service answered, and the variant inside
    // says whether the command worked. A refused command would also give a true Result, holding
    // resp::Error.
    auto r = co_await a.handle.request(std::move(disconnect));
    EXPECT_TRUE(r && std::holds_alternative<resp::Ok>(*r));
    const auto a_lost = co_await a.wait_event(disconnected_from(b.peer));
    EXPECT_TRUE(a_lost);
    // The command went to a alone; b has to notice the closed connection by itself.
    const auto b_lost = co_await b.wait_event(disconnected_from(a.peer));
    EXPECT_TRUE(b_lost);
    co_await shut_down(a);
    co_await shut_down(b);
  }());
}

// Sends each command of a table to one running service and compares the start of the error text.
// The cases share the service, so a new case must not leave behind state, such as a connection to
// the peer, that changes the outcome of a later one.
TEST(NetworkService, CommandsAnswerTheirFailureTexts) {
  asio::io_context io;
  run_test(io, []() -> asio::awaitable<void> {
    auto s = co_await test::start_service();
    // A freshly generated identity, so the service can have neither an address nor a connection
    // for it. That is what makes the dial and disconnect cases fail.
    const PeerId other = PeerId::from_public_key(netstack::IdentityKey::generate().public_key());
    const std::string other_text = other.to_base58();
    struct Case {
      const char* name;
      NetworkCommand command;
      std::string text;  // expected start of the Error text
    };
    const Case cases[] = {
        {"bootstrap node without /p2p/", cmd::AddBootstrapNode{addr("/ip4/127.0.0.1/tcp/9")},
         "Multiaddress must contain peer ID (/p2p/...)"},
        {"empty bootstrap address", cmd::AddBootstrapNode{Multiaddr{}}, "Multiaddress must contain peer ID (/p2p/...)"},
        {"relay without /p2p/", cmd::AddRelayServer{addr("/ip4/127.0.0.1/tcp/9")},
         "Relay address must contain peer ID (/p2p/...)"},
        {"dial a peer nobody knows", cmd::DialPeer{other, {}}, "Failed to dial: "},
        {"dial a DNS name", cmd::AddBootstrapNode{addr("/dns4/example.com/tcp/1/p2p/" + other_text)},
         "Failed to dial bootstrap node: "},
        {"content without its service", cmd::SyncFeed{50}, "Content sync service unavailable"},
        {"board without its service", cmd::ListBoards{other}, "Board service unavailable"},
        {"disconnect a peer without a connection", cmd::DisconnectPeer{other}, "Failed to disconnect: ()"},
    };
    // The table is const, so the command is copied into the request and the entry stays intact.
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = co_await s.handle.request(c.command);
      // An error of the command still arrives as a successful Result. A false Result would mean
      // that the service gave no response at all, which is not what this table tests.
      CO_ASSERT(r);
      auto* e = std::get_if<resp::Error>(&*r);
      CO_ASSERT(e != nullptr);
      // Compares the beginning only, as entries such as "Failed to dial: " stop where the details
      // of the particular failure start.
      EXPECT_TRUE(e->text.starts_with(c.text)) << e->text;
    }
    EXPECT_EQ(error_text(co_await s.handle.connect_to_public_relays()), "ok");
    co_await shut_down(s);
  }());
}

// Puts three requests behind a shut-down, waits for the service to end, and requires that each
// caller still gets an error instead of hanging.
TEST(NetworkService, ShutdownLeavesQueuedCommandsUnanswered) {
  asio::io_context io;
  run_test(io, []() -> asio::awaitable<void> {
    auto s = co_await test::start_service();
    auto ex = co_await asio::this_coro::executor;
    EXPECT_TRUE(co_await s.handle.shutdown());
    // Queued behind the shutdown: never executed.
    auto late = std::make_shared<std::vector<Result<NetworkStats>>>();
    for (int i = 0; i < 3; ++i) {
      // The lambda itself is handed over, not the awaitable it returns: co_spawn then keeps the
      // closure, with h and late, alive while the coroutine runs. Calling the lambda here would
      // destroy the captures at the end of the statement, while the coroutine still needs them.
      asio::co_spawn(ex, [h = s.handle, late]() -> asio::awaitable<void> { late->push_back(co_await h.get_stats()); },
                     asio::detached);
    }
    co_await s.wait_ended();
    while (late->size() < 3) co_await test::sleep_for(std::chrono::milliseconds(5));
    // Either text passes for the calls made around the shut-down. The call after the end, below,
    // must report the exact kind NetworkServiceUnavailable.
    for (const auto& r : *late) {
      CO_ASSERT(!r);
      EXPECT_TRUE(r.error().text() == "Unexpected response" || r.error().text() == "Network service unavailable")
          << r.error().text();
    }
    auto after = co_await s.handle.get_stats();
    CO_ASSERT(!after);
    EXPECT_EQ(after.error().kind(), ErrorKind::NetworkServiceUnavailable);
  }());
}

// Made-up connection data for the handler tests. The local address and the dialer role are fixed;
// the peer, the id and the remote address are what the tests vary. Two connections to the same
// peer need different ids.
netstack::ConnectionInfo connection(const PeerId& peer, std::uint64_t id, const std::string& remote) {
  return netstack::ConnectionInfo{netstack::ConnectionId{id}, peer, addr("/ip4/127.0.0.1/tcp/1"), addr(remote),
                                  netstack::Role::dialer};
}

// Takes what is queued at this moment, without waiting, and leaves the queue empty. Each call
// therefore returns the events since the previous one, which lets a test assign events to steps.
// The JSON is compared as text, so the order of its keys matters.
std::vector<std::string> drain_json(EventReceiver& rx) {
  std::vector<std::string> out;
  while (auto e = rx.try_receive()) out.push_back(to_json(*e).dump());
  return out;
}

// Opens two connections to one peer and closes them one at a time. The peer entry has to last
// until the second closing, and the four swarm events must produce just one connected and one
// disconnected event.
TEST(NetworkServiceHandlers, PeersCountPerConnection) {
  asio::io_context io;
  run_test(io, []() -> asio::awaitable<void> {
    auto s = co_await test::make_idle_service();
    const PeerId p = PeerId::random();
    const std::string id = p.to_base58();
    // The handlers are called inside the service's strand. Capturing by reference is fine here
    // because the call is awaited, so the locals of the test outlive the lambda.
    co_await s.on_strand([&](NetworkService& n) -> asio::awaitable<void> {
      // The number at the end is the count of connections to the peer after the event: 1 and 2 for
      // the openings, then 1 and 0 for the closings. The peer goes away at 0, not at the first
      // closing.
      netstack::SwarmEvent e1 = netstack::ConnectionEstablished{connection(p, 1, "/ip4/10.0.0.1/tcp/1"), 1};
      co_await n.handle_swarm_event(std::move(e1));
      netstack::SwarmEvent e2 = netstack::ConnectionEstablished{connection(p, 2, "/ip4/10.0.0.2/tcp/2"), 2};
      co_await n.handle_swarm_event(std::move(e2));
      // The second connection replaces the recorded address; the list does not grow to two.
      EXPECT_EQ(n.connected_peers().at(p).addresses, std::vector<std::string>{"/ip4/10.0.0.2/tcp/2"});
      netstack::SwarmEvent e3 = netstack::ConnectionClosed{connection(p, 1, "/ip4/10.0.0.1/tcp/1"), {}, 1, {}};
      co_await n.handle_swarm_event(std::move(e3));
      EXPECT_EQ(n.connected_peers().size(), 1u);
      netstack::SwarmEvent e4 = netstack::ConnectionClosed{connection(p, 2, "/ip4/10.0.0.2/tcp/2"), {}, 0, {}};
      co_await n.handle_swarm_event(std::move(e4));
      EXPECT_TRUE(n.connected_peers().empty());
    });
    EXPECT_EQ(drain_json(s.events), (std::vector<std::string>{R"({"type":"peer_connected","peer_id":")" + id + "\"}",
                                                         R"({"type":"peer_disconnected","peer_id":")" + id + "\"}"}));
    co_await s.stop();
  }());
}

// Feeds four mDNS events one after another and notes after each how many addresses the peer has
// and which events came out.
TEST(NetworkServiceHandlers, MdnsDiscoveryAndExpiry) {
  asio::io_context io;
  run_test(io, []() -> asio::awaitable<void> {
    auto s = co_await test::make_idle_service();
    const PeerId p = PeerId::random();
    const auto a1 = addr("/ip4/192.168.1.2/tcp/4001");
    const auto a2 = addr("/ip4/192.168.1.2/udp/4001/quic-v1");
    using netstack::mdns::Discovered;
    using netstack::mdns::Expired;
    using Peers = std::vector<netstack::mdns::PeerAddress>;
    std::vector<std::vector<std::string>> seen;
    // Traced through the address count of p: the first step stores all three entries, the repeated
    // a1 included, giving 3. Expiring a1 leaves a2, giving 1. A stranger's expiry keeps it at 1,
    // although the address is the same, since entries are kept by peer. Expiring a2 gives 0.
    const std::vector<netstack::mdns::Event> steps = {
        Discovered{Peers{{p, a1}, {p, a2}, {p, a1}}},
        Expired{Peers{{p, a1}}},                // both copies of a1 go
        Expired{Peers{{PeerId::random(), a1}}},  // never discovered
        Expired{Peers{{p, a2}}},
    };
    std::vector<std::size_t> listed;
    co_await s.on_strand([&](NetworkService& n) -> asio::awaitable<void> {
      for (const auto& e : steps) {
        ComposedBehaviourEvent ev = behaviour_event::Mdns{e};
        co_await n.handle_behaviour_event(std::move(ev));
        // Drained within the loop, so that every step has its own list of events and silence after
        // a step can be checked too.
        seen.push_back(drain_json(s.events));
        // A count of 0 stands for a peer with no entry, which at() would throw on.
        listed.push_back(n.discovered_peers().contains(p) ? n.discovered_peers().at(p).size() : 0);
      }
    });
    EXPECT_EQ(listed, (std::vector<std::size_t>{3, 1, 1, 0}));
    const std::string disc = R"({"type":"peer_discovered","peer_id":")" + p.to_base58() + "\"}";
    CO_ASSERT(seen.size() == 4u);
    // One event for each address in the announcement, duplicates included, not one for each peer.
    EXPECT_EQ(seen[0], (std::vector<std::string>{disc, disc, disc}));
    EXPECT_TRUE(seen[1].empty());
    EXPECT_TRUE(seen[2].empty());
    // The expiry is reported when the last address goes. The second step removed addresses but
    // left one, and so was silent.
    EXPECT_EQ(seen[3], std::vector<std::string>{R"({"type":"peer_expired","peer_id":")" + p.to_base58() + "\"}"});
    co_await s.stop();
  }());
}

// Local discovery off builds no mDNS at all: no socket on the mDNS port, so
// nothing is announced or looked for.
TEST(NetworkSwarm, TheMdnsSwitchDecidesWhetherMdnsIsBuilt) {
  asio::io_context io;
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on);
    NetworkConfig config;
    config.feature_switches.mdns = on;
    // The context just lends its executor; nothing runs it. Whether mDNS exists is settled when
    // the swarm is built, and the pointer in the behaviour is null when it does not.
    auto swarm = build_swarm(io.get_executor(), netstack::IdentityKey::generate(), config);
    ASSERT_TRUE(swarm) << swarm.error().display();
    EXPECT_EQ((*swarm)->behaviour().mdns != nullptr, on);
  }
}

// Follows the queue of relays waiting for a reservation: filled from the configuration and by
// command, and emptied by the identify event of the relay.
TEST(NetworkServiceHandlers, RelayQueueAndPostIdentifyRequest) {
  asio::io_context io;
  run_test(io, []() -> asio::awaitable<void> {
    NetworkConfig config;
    const PeerId relay = PeerId::random();
    // Three entries: one that does not parse, one that parses but names no peer, and one complete.
    // The first two must be skipped without keeping the third from being queued.
    config.public_relay_addresses = {"not an address", "/ip4/127.0.0.1/tcp/1",
                                     "/ip4/127.0.0.1/tcp/1/p2p/" + relay.to_base58()};
    auto s = co_await test::make_idle_service(config);
    co_await s.on_strand([&](NetworkService& n) -> asio::awaitable<void> {
      n.connect_to_public_relays();
      EXPECT_TRUE(n.public_relays_attempted());
      // Only the entry with a peer id is queued, whatever its dial does.
      EXPECT_EQ(n.pending_relay_reservations().size(), 1u);
      EXPECT_TRUE(n.pending_relay_reservations().contains(relay));

      const PeerId other = PeerId::random();
      const auto first = addr("/ip4/10.0.0.1/tcp/4001/p2p/" + other.to_base58());
      const auto last = addr("/ip4/10.0.0.2/tcp/4001/p2p/" + other.to_base58());
      // Both commands name the same peer. The queue is keyed by peer, so the second address
      // replaces the first. The replies are dropped because the queue entry does not depend on how
      // the dial turns out.
      NetworkCommand c1 = cmd::AddRelayServer{first};
      (void)co_await n.handle_command(std::move(c1));
      NetworkCommand c2 = cmd::AddRelayServer{last};
      (void)co_await n.handle_command(std::move(c2));
      EXPECT_EQ(n.pending_relay_reservations().at(other), last);

      // Identify from the queued relay consumes its entry, whatever the
      // swarm says to the circuit listen request.
      netstack::identify::Info info;
      info.protocol_version = "/ostrel/1.0.0";
      ComposedBehaviourEvent ev = behaviour_event::Identify{netstack::identify::Received{other, {}, info}};
      co_await n.handle_behaviour_event(std::move(ev));
      EXPECT_FALSE(n.pending_relay_reservations().contains(other));
    });
    co_await s.stop();
  }());
}

// Goes through a grant, its renewal and a later public verdict on one service. The order matters,
// since each step starts from the addresses and the NAT status that the earlier ones left.
TEST(NetworkServiceHandlers, GrantedReservationRecordsCircuitAndNatStatus) {
  asio::io_context io;
  run_test(io, []() -> asio::awaitable<void> {
    auto s = co_await test::make_idle_service();
    const PeerId relay = PeerId::random();
    const std::string local = s.service->swarm().local_peer_id().to_base58();
    // The relay was never connected, so no address is recorded for it and the circuit starts
    // directly with its id.
    const std::string fallback = "/p2p/" + relay.to_base58() + "/p2p-circuit/p2p/" + local;
    std::vector<std::vector<std::string>> seen;
    co_await s.on_strand([&](NetworkService& n) -> asio::awaitable<void> {
      // The flag tells a renewal from a first grant. The first grant adds the circuit, reports the
      // relay and sets the status to private.
      co_await n.handle_reservation_accepted(relay, false);
      seen.push_back(drain_json(s.events));
      co_await n.handle_reservation_accepted(relay, true);  // renewal, same circuit
      seen.push_back(drain_json(s.events));
      CO_ASSERT(n.relay_addresses().size() == 1u);
      EXPECT_EQ(n.relay_addresses()[0].to_string(), fallback);
      NetworkCommand get_stats = cmd::GetStats{};
      auto stats_reply = co_await n.handle_command(std::move(get_stats));
      auto stats = std::get<resp::Stats>(stats_reply).stats;
      EXPECT_EQ(stats.relay_addresses, std::vector<std::string>{fallback});
      EXPECT_EQ(stats.nat_status, NatStatus::Private);
      NetworkCommand get_addresses = cmd::GetListeningAddresses{};
      auto listed_reply = co_await n.handle_command(std::move(get_addresses));
      auto listed = std::get<resp::Addresses>(listed_reply);
      CO_ASSERT(!listed.addresses.empty());
      // The circuit address is put at the front of the list.
      EXPECT_EQ(listed.addresses.front(), fallback);

      // A public verdict sticks through a later reservation.
      const auto x = addr("/ip4/203.0.113.5/tcp/4001");
      const NatVerdict was_private{NatStatus::Private, {}};
      const NatVerdict now_public{NatStatus::Public, x};
      // The arguments are the old verdict and the new one. Going from private to public reports
      // the address and then the status; public to public adds nothing, which is why the two calls
      // together yield two events.
      co_await n.handle_nat_verdict(was_private, now_public);
      co_await n.handle_nat_verdict(now_public, now_public);
      seen.push_back(drain_json(s.events));
      // A reservation sets the status to private unless it is already public. Here it must change
      // nothing and stay silent.
      co_await n.handle_reservation_accepted(relay, true);
      EXPECT_EQ(n.nat_status(), NatStatus::Public);
      seen.push_back(drain_json(s.events));
      // The address is held once, although two verdicts named it.
      EXPECT_EQ(n.external_addresses(), std::vector<Multiaddr>{x});
    });
    const std::string priv = R"({"type":"nat_status_changed","status":"private"})";
    // A failed CO_ASSERT inside the lambda can end it early with fewer entries, so the size is
    // checked before indexing.
    CO_ASSERT(seen.size() == 4u);
    EXPECT_EQ(seen[0], (std::vector<std::string>{R"({"type":"relay_connected","relay_address":")" + fallback + "\"}", priv}));
    // The renewal repeats the private status event but does not announce the relay again, as its
    // circuit is already recorded.
    EXPECT_EQ(seen[1], std::vector<std::string>{priv});
    EXPECT_EQ(seen[2], (std::vector<std::string>{
                           R"({"type":"external_address_discovered","address":"/ip4/203.0.113.5/tcp/4001"})",
                           R"({"type":"nat_status_changed","status":"public"})"}));
    EXPECT_TRUE(seen[3].empty());
    co_await s.stop();
  }());
}

TEST(NetworkServiceHandlers, ReservationCircuitUsesTheRelaysRecordedAddress) {
  asio::io_context io;
  run_test(io, []() -> asio::awaitable<void> {
    auto s = co_await test::make_idle_service();
    const PeerId relay = PeerId::random();
    const std::string local = s.service->swarm().local_peer_id().to_base58();
    co_await s.on_strand([&](NetworkService& n) -> asio::awaitable<void> {
      // The connection has to be handled before the grant: it records the relay's address, with
      // which the circuit then begins. Without it the circuit would start at /p2p/ with the
      // relay's id.
      netstack::SwarmEvent up = netstack::ConnectionEstablished{connection(relay, 1, "/ip4/198.51.100.7/tcp/4001"), 1};
      co_await n.handle_swarm_event(std::move(up));
      co_await n.handle_reservation_accepted(relay, false);
      CO_ASSERT(n.relay_addresses().size() == 1u);
      EXPECT_EQ(n.relay_addresses()[0].to_string(),
                "/ip4/198.51.100.7/tcp/4001/p2p/" + relay.to_base58() + "/p2p-circuit/p2p/" + local);
    });
    co_await s.stop();
  }());
}

// The relay client's and AutoNAT's events, as the composed behaviour hands
// them over, reach the reservation and verdict handling; circuit and probe
// events change nothing.
TEST(NetworkServiceHandlers, RelayAndAutonatEventsReachTheirHandlers) {
  asio::io_context io;
  run_test(io, []() -> asio::awaitable<void> {
    auto s = co_await test::make_idle_service();
    const PeerId relay = PeerId::random();
    const PeerId other = PeerId::random();
    const std::string local = s.service->swarm().local_peer_id().to_base58();
    const std::string circuit = "/p2p/" + relay.to_base58() + "/p2p-circuit/p2p/" + local;
    const auto x = addr("/ip4/203.0.113.9/tcp/4001");
    std::vector<std::vector<std::string>> seen;
    co_await s.on_strand([&](NetworkService& n) -> asio::awaitable<void> {
      namespace relay_ns = netstack::relay;
      namespace an = netstack::autonat;
      // Events are move-only: the quiet ones are handed over one by one.
      std::vector<ComposedBehaviourEvent> quiet;
      quiet.emplace_back(behaviour_event::RelayClient{relay_ns::OutboundCircuitEstablished{relay, other, {}}});
      quiet.emplace_back(behaviour_event::RelayClient{relay_ns::InboundCircuitEstablished{relay, other, {}}});
      quiet.emplace_back(behaviour_event::Autonat{an::OutboundProbeRequest{other}});
      quiet.emplace_back(
          behaviour_event::Autonat{an::OutboundProbeError{std::nullopt, make_error_code(an::Error::no_server)}});
      // Although this event carries an address, it is not taken as an external address or as a
      // verdict on the NAT status.
      quiet.emplace_back(behaviour_event::Autonat{an::InboundProbeResponse{other, x}});
      for (auto& ev : quiet) co_await n.handle_behaviour_event(std::move(ev));
      seen.push_back(drain_json(s.events));
      EXPECT_TRUE(n.relay_addresses().empty());
      EXPECT_EQ(n.nat_status(), NatStatus::Unknown);

      ComposedBehaviourEvent granted = behaviour_event::RelayClient{relay_ns::ReservationAccepted{relay, false, {}}};
      co_await n.handle_behaviour_event(std::move(granted));
      seen.push_back(drain_json(s.events));
      CO_ASSERT(n.relay_addresses().size() == 1u);
      EXPECT_EQ(n.relay_addresses()[0].to_string(), circuit);

      ComposedBehaviourEvent to_public = behaviour_event::Autonat{an::StatusChanged{an::Private{}, an::Public{x}}};
      co_await n.handle_behaviour_event(std::move(to_public));
      // Losing the public verdict resets the status to unknown but keeps the external address
      // found earlier.
      ComposedBehaviourEvent to_unknown = behaviour_event::Autonat{an::StatusChanged{an::Public{x}, an::Unknown{}}};
      co_await n.handle_behaviour_event(std::move(to_unknown));
      // Drained after both changes, so the list holds three events: address and public status from
      // the first, unknown status from the second.
      seen.push_back(drain_json(s.events));
      EXPECT_EQ(n.external_addresses(), std::vector<Multiaddr>{x});
      EXPECT_EQ(n.nat_status(), NatStatus::Unknown);
    });
    CO_ASSERT(seen.size() == 3u);
    EXPECT_TRUE(seen[0].empty());
    EXPECT_EQ(seen[1], (std::vector<std::string>{R"({"type":"relay_connected","relay_address":")" + circuit + "\"}",
                                                 R"({"type":"nat_status_changed","status":"private"})"}));
    EXPECT_EQ(seen[2], (std::vector<std::string>{
                           R"({"type":"external_address_discovered","address":"/ip4/203.0.113.9/tcp/4001"})",
                           R"({"type":"nat_status_changed","status":"public"})",
                           R"({"type":"nat_status_changed","status":"unknown"})"}));
    co_await s.stop();
  }());
}

// A relay that refuses the reservation, or goes away, closes its circuit
// listener: the service ignores that (no change, no event, no new request)
// and keeps the addresses it recorded.
TEST(NetworkServiceHandlers, ClosedRelayListenerChangesNothing) {
  asio::io_context io;
  run_test(io, []() -> asio::awaitable<void> {
    auto s = co_await test::make_idle_service();
    const PeerId relay = PeerId::random();
    const auto circuit = addr("/ip4/198.51.100.7/tcp/4001/p2p/" + relay.to_base58() + "/p2p-circuit");
    const netstack::ListenerId listener{7};
    co_await s.on_strand([&](NetworkService& n) -> asio::awaitable<void> {
      netstack::SwarmEvent listening = netstack::NewListenAddr{listener, circuit};
      co_await n.handle_swarm_event(std::move(listening));
      co_await n.handle_reservation_accepted(relay, false);
      (void)drain_json(s.events);
      // The drain just above removes the events of the set-up, so the final check for an empty
      // queue concerns the closing alone. The addresses are copied here to have something to
      // compare with afterwards.
      const auto relays_before = n.relay_addresses();
      const auto refused = make_error_code(netstack::relay::Error::reservation_refused);
      std::vector<netstack::SwarmEvent> closing;
      closing.emplace_back(netstack::ExpiredListenAddr{listener, circuit});
      closing.emplace_back(netstack::ListenerClosed{listener, refused});
      for (auto& e : closing) co_await n.handle_swarm_event(std::move(e));
      // Even the expiry of this very address does not take it off the listening list.
      EXPECT_EQ(n.listening_addresses(), std::vector<Multiaddr>{circuit});
      EXPECT_EQ(n.relay_addresses(), relays_before);
      EXPECT_EQ(n.nat_status(), NatStatus::Private);
      EXPECT_TRUE(n.pending_relay_reservations().empty());
    });
    EXPECT_TRUE(drain_json(s.events).empty());
    co_await s.stop();
  }());
}

// The probe of a relay that granted a reservation: the relay's address text
// is its recorded address (or its id when it is not connected), and it waits
// for its registration answer; a request that cannot be built ends the probe.
TEST(NetworkServiceHandlers, CommunityProbeRecordsTheRelayOrSkipsIt) {
  asio::io_context io;
  run_test(io, []() -> asio::awaitable<void> {
    auto s = co_await test::make_idle_service();
    struct Case {
      const char* name;
      std::optional<std::string> connected_at;
      bool request_built;
      std::optional<std::string> probe_text;  // nullopt: no probe entry; "" for the relay's id
    };
    const Case cases[] = {
        {"connected relay", "/ip4/198.51.100.7/tcp/4001", true, "/ip4/198.51.100.7/tcp/4001"},
        {"relay not connected", std::nullopt, true, ""},
        {"no request", "/ip4/198.51.100.8/tcp/4001", false, std::nullopt},
    };
    co_await s.on_strand([&](NetworkService& n) -> asio::awaitable<void> {
      // Runs on across the cases, so that no two connections on the shared service have the same
      // id.
      std::uint64_t connection_id = 1;
      for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new relay for each case, so an entry left by an earlier case cannot satisfy the checks
        // of this one.
        const PeerId relay = PeerId::random();
        if (c.connected_at) {
          netstack::SwarmEvent up = netstack::ConnectionEstablished{connection(relay, connection_id++, *c.connected_at), 1};
          co_await n.handle_swarm_event(std::move(up));
        }
        // The callback builds the registration request, and an error from it stands for a locked
        // identity. The checks follow with no await in between, so the probe entry must be in
        // place, or gone, by the time this call returns.
        n.probe_relay_for_community(relay, [&]() -> Result<std::vector<std::uint8_t>> {
          if (!c.request_built) return AppError::identity_locked("Identity is locked");
          return std::vector<std::uint8_t>{0xa1};
        });
        const auto probe = n.community_probes().find(relay);
        if (!c.probe_text) {
          EXPECT_EQ(probe, n.community_probes().end());
          EXPECT_FALSE(n.pending_registrations().contains(relay));
          // With no entry the iterator is end() and must not be dereferenced by the checks below.
          continue;
        }
        CO_ASSERT(probe != n.community_probes().end());
        // The relay's id is random, so the table cannot hold it and the expected text is worked
        // out here.
        EXPECT_EQ(probe->second, c.probe_text->empty() ? relay.to_base58() : *c.probe_text);
        EXPECT_TRUE(n.pending_registrations().contains(relay));
      }
    });
    co_await s.stop();
  }());
}

TEST(NatVerdictOf, MapsEveryStatus) {
  namespace an = netstack::autonat;
  const auto x = addr("/ip4/203.0.113.9/tcp/4001");
  const NatVerdict pub = nat_verdict_of(an::Public{x});
  EXPECT_EQ(pub.status, NatStatus::Public);
  // Comparing the optional with x also fails when it is empty, so this checks that the address is
  // present as well.
  EXPECT_EQ(pub.address, x);
  EXPECT_EQ(nat_verdict_of(an::Private{}).status, NatStatus::Private);
  EXPECT_FALSE(nat_verdict_of(an::Private{}).address);
  EXPECT_EQ(nat_verdict_of(an::Unknown{}).status, NatStatus::Unknown);
}

// On a service that takes no events (so that mDNS peers of other tests on
// this host cannot fill its routing table).
TEST(NetworkServiceHandlers, BootstrapWithAnEmptyTableFails) {
  asio::io_context io;
  run_test(io, []() -> asio::awaitable<void> {
    auto s = co_await test::make_idle_service();
    // Starts as a success, so the test fails if the handler never gets to set it.
    NetworkResponse reply = resp::Ok{};
    co_await s.on_strand([&](NetworkService& n) -> asio::awaitable<void> {
      NetworkCommand bootstrap = cmd::Bootstrap{};
      reply = co_await n.handle_command(std::move(bootstrap));
    });
    auto* e = std::get_if<resp::Error>(&reply);
    // The pointer test comes first in the same expression, so a reply of another type fails the
    // check without a null access.
    EXPECT_TRUE(e && e->text == "Bootstrap failed: NoKnownPeers");
    co_await s.stop();
  }());
}

// Records kept for the network live 48 h, are replicated every hour, our own
// are published every 22 h, and a found record is cached at one peer.
TEST(NetworkServiceHandlers, KademliaKeepsRecordsAtTheProgramsIntervals) {
  asio::io_context io;
  run_test(io, []() -> asio::awaitable<void> {
    auto s = co_await test::make_idle_service();
    co_await s.on_strand([&](NetworkService& n) -> asio::awaitable<void> {
      // A reference into the running swarm, therefore read on the strand and not kept beyond it.
      const auto& c = n.swarm().behaviour().kademlia.config();
      EXPECT_EQ(c.record_ttl, std::chrono::hours(48));
      EXPECT_EQ(c.record_replication_interval, std::chrono::hours(1));
      EXPECT_EQ(c.record_publication_interval, std::chrono::hours(22));
      EXPECT_EQ(c.record_cache_peers, 1u);
      EXPECT_EQ(c.store.max_records, 1024u);
      // 65 KiB: 65 * 1024 = 66560 bytes.
      EXPECT_EQ(c.store.max_value_bytes, 66560u);
      // There is no co_await in this lambda; the co_return is what makes it a coroutine, as its
      // return type requires.
      co_return;
    });
    co_await s.stop();
  }());
}

// Every protocol reads a request within 10 s; media's longer time is for its
// answer only.
TEST(NetworkServiceHandlers, EveryProtocolReadsItsRequestWithinTenSeconds) {
  asio::io_context io;
  run_test(io, []() -> asio::awaitable<void> {
    auto s = co_await test::make_idle_service();
    co_await s.on_strand([&](NetworkService& n) -> asio::awaitable<void> {
      auto& b = n.swarm().behaviour();
      // Held as pointers, so that the loop can recognise the media behaviour by its address and
      // expect 60 s for it and 10 s for the other four.
      const netstack::request_response::Behaviour* all[] = {&b.identity, &b.messaging, &b.content, &b.board, &b.media};
      for (const auto* rr : all) {
        SCOPED_TRACE(rr->config().protocol);
        EXPECT_EQ(rr->config().request_read_timeout, std::chrono::seconds(10));
        EXPECT_EQ(rr->config().request_timeout, std::chrono::seconds(rr == &b.media ? 60 : 10));
      }
      co_return;
    });
    co_await s.stop();
  }());
}

// The unit is the largest one in which the value is at least 1, and trailing zeros are dropped:
// 1500 ms gives "1.5s", and 2250 µs gives "2.25ms". The micro sign must match byte for byte.
TEST(NetworkServiceHandlers, FormatsRoundTripTimes) {
  EXPECT_EQ(format_rtt(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(format_rtt(std::chrono::microseconds(2250)), "2.25ms");
  EXPECT_EQ(format_rtt(std::chrono::nanoseconds(750)), "750ns");
  EXPECT_EQ(format_rtt(std::chrono::microseconds(20)), "20µs");
}

}  // namespace
}  // namespace ostrel::p2p

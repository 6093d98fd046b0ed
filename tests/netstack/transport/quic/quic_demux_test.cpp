/*
 * Drives Demux::route directly with hand-made datagrams, without sockets. The fixture gets real
 * Initials from a dialing Connection, and the tests then cut, corrupt, repeat or multiply them.
 * Each route call either hands back a newly created connection, which the caller then owns, points
 * at an existing one, or gives neither, and it may fill a reply buffer. Tests that end a
 * connection call remove while the object is still alive, because the demux has its own record of
 * it. Time is a fixed number passed in by hand, so nothing here depends on the clock.
 */
#include "netstack/transport/quic/quic_demux.h"

#include <gtest/gtest.h>

namespace netstack::quic {
namespace {

using Bytes = std::vector<std::uint8_t>;

UdpEndpoint loopback(unsigned short port) { return {boost::asio::ip::make_address("127.0.0.1"), port}; }

struct DemuxTest : ::testing::Test {
  std::shared_ptr<const TlsContext> server_tls = TlsContext::make(IdentityKey::generate()).value();
  std::shared_ptr<const TlsContext> client_tls = TlsContext::make(IdentityKey::generate()).value();
  StaticSecret secret{};
  Config config;
  // The same instant goes to the dialing client and to every route call, so no timer can run out
  // between steps.
  Timestamp now = 1'000'000'000;

  // The first datagram of a fresh client (a padded Initial).
  Bytes client_initial(unsigned short port) {
    // The client is local here and port 443 is remote. The tests pass the same two addresses to
    // route the other way round, as the server sees them.
    auto c = Connection::dial(config, client_tls, secret, loopback(port), loopback(443), nullptr, now).value();
    Bytes first;
    c->flush([&](std::span<const std::uint8_t> d, const UdpEndpoint&) {
      // flush may hand over several datagrams, and the empty check keeps the first and ignores the
      // rest. The bytes are copied because the span is only lent for the call.
      if (first.empty()) first.assign(d.begin(), d.end());
    }, now);
    return first;
  }
};

TEST_F(DemuxTest, drops_datagrams_that_start_nothing) {
  Demux demux(config, server_tls, secret);
  Bytes initial = client_initial(1000);
  Bytes bad_version = initial;
  bad_version[1] = 0xde;  // version 0xde000001: not ours
  Bytes truncated(initial.begin(), initial.begin() + 600);
  // 0x40 has the top bit clear, which marks a QUIC short header. Such a packet can only belong to
  // a connection that already exists.
  Bytes short_header(100, 0x40);
  // 0xff has the top bit set, so this reads as a long header with version 0xffffffff, and at 1300
  // bytes it is not refused for being small.
  Bytes garbage(1300, 0xff);
  struct Case {
    const char* name;
    Bytes datagram;
    bool accepting;
  };
  const Case cases[] = {
      {"empty", {}, true},
      {"short header for no connection", short_header, true},
      {"all ones", garbage, true},
      {"Initial cut below 1200 bytes", truncated, true},
      {"unknown version", bad_version, true},
      {"valid Initial while not accepting", initial, false},
  };
  // All cases go through one demux, so the zero counts after the loop cover the whole table. The
  // reply is not checked here, since an unknown version may be answered without starting a
  // connection.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes reply;
    auto routed = demux.route(c.datagram, loopback(443), loopback(1000), now, c.accepting, reply);
    EXPECT_EQ(routed.created, nullptr);
    EXPECT_EQ(routed.existing, nullptr);
  }
  EXPECT_EQ(demux.connection_count(), 0u);
  EXPECT_EQ(demux.route_count(), 0u);
}

// The admission is asked only of a datagram that would start a connection,
// and before any of its handshake: a refused Initial leaves no state, and its
// retransmission is asked about afresh.
TEST_F(DemuxTest, asks_admission_before_starting_a_connection) {
  Demux demux(config, server_tls, secret);
  const Bytes initial = client_initial(1000);
  int asked = 0;
  bool admitted = false;
  // The flag and the counter are captured by reference, so the test can change the answer later
  // without building a new callback.
  const Demux::Admit admit = [&] {
    ++asked;
    // Nothing of this connection exists yet.
    EXPECT_EQ(demux.connection_count(), 0u);
    EXPECT_EQ(demux.handshaking_count(), 0u);
    return admitted;
  };
  Bytes reply;
  // Accepting is true here, so only the content of the datagram keeps the admission from being
  // asked.
  auto garbage = demux.route(Bytes(1300, 0xff), loopback(443), loopback(1000), now, true, reply, admit);
  EXPECT_EQ(garbage.created, nullptr);
  EXPECT_EQ(asked, 0);
  // The same bytes are sent twice. Had the first refusal left a route behind, the second pass
  // would find it and the counter would stay at 1 instead of reaching 2.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto refused = demux.route(initial, loopback(443), loopback(1000), now, true, reply, admit);
    EXPECT_EQ(refused.created, nullptr);
    EXPECT_TRUE(reply.empty());
    EXPECT_EQ(asked, attempt);
  }
  EXPECT_EQ(demux.route_count(), 0u);
  admitted = true;
  auto started = demux.route(initial, loopback(443), loopback(1000), now, true, reply, admit);
  ASSERT_NE(started.created, nullptr);
  EXPECT_EQ(asked, 3);
  // Its retransmission routes to it without asking again.
  auto again = demux.route(initial, loopback(443), loopback(1000), now, true, reply, admit);
  EXPECT_EQ(again.existing, started.created.get());
  EXPECT_EQ(asked, 3);
  demux.remove(*started.created);
}

TEST_F(DemuxTest, answers_an_unknown_version_with_version_negotiation_only_when_padded) {
  Demux demux(config, server_tls, secret);
  Bytes initial = client_initial(1000);
  initial[1] = 0xde;
  Bytes reply;
  demux.route(initial, loopback(443), loopback(1000), now, true, reply);
  ASSERT_FALSE(reply.empty());
  // The version sits in bytes 1 to 4, and their OR is zero only when all four are zero.
  EXPECT_EQ(reply[1] | reply[2] | reply[3] | reply[4], 0);  // version 0: negotiation
  // An answer no larger than the question means a forged source address cannot be used to multiply
  // traffic.
  EXPECT_LE(reply.size(), initial.size());
  Bytes small(initial.begin(), initial.begin() + 100);
  // The buffer still holds the earlier answer, so finding it empty also shows that route clears it
  // when there is nothing to say.
  demux.route(small, loopback(443), loopback(1000), now, true, reply);
  EXPECT_TRUE(reply.empty());
}

TEST_F(DemuxTest, routes_a_client_retransmission_to_the_same_connection) {
  Demux demux(config, server_tls, secret);
  const Bytes initial = client_initial(1000);
  Bytes reply;
  auto first = demux.route(initial, loopback(443), loopback(1000), now, true, reply);
  ASSERT_NE(first.created, nullptr);
  auto again = demux.route(initial, loopback(443), loopback(1000), now, true, reply);
  EXPECT_EQ(again.existing, first.created.get());
  EXPECT_EQ(demux.connection_count(), 1u);
  demux.remove(*first.created);
  EXPECT_EQ(demux.connection_count(), 0u);
  EXPECT_EQ(demux.route_count(), 0u);
}

TEST_F(DemuxTest, a_flood_of_initials_from_many_addresses_keeps_bounded_state) {
  // The limit has to be set before the demux is built from this config. Each test gets its own
  // fixture, so the change does not leak into the others.
  config.max_handshaking_connections = 8;
  Demux demux(config, server_tls, secret);
  std::vector<std::unique_ptr<Connection>> kept;
  Bytes reply;
  // Forty clients, on ports 2000 to 2039, each send one Initial. The first 8 fill the limit and
  // the other 32 get no connection. Keeping the created ones alive in the vector holds their
  // places.
  for (unsigned short port = 2000; port < 2040; ++port) {
    auto routed = demux.route(client_initial(port), loopback(443), loopback(port), now, true, reply);
    if (routed.created) kept.push_back(std::move(routed.created));
  }
  EXPECT_EQ(kept.size(), 8u);
  EXPECT_EQ(demux.handshaking_count(), 8u);
  EXPECT_EQ(demux.connection_count(), 8u);
  // A handshake that ends (here: dropped) makes room for one more.
  demux.remove(*kept.front());
  kept.erase(kept.begin());
  auto routed = demux.route(client_initial(3000), loopback(443), loopback(3000), now, true, reply);
  EXPECT_NE(routed.created, nullptr);
}

}  // namespace
}  // namespace netstack::quic

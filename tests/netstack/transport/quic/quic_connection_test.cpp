/*
 * Joins a client and a server Connection in one thread, with datagrams held in vectors and a clock
 * that moves only when the helpers move it. Tests that change Link's config do so before dial;
 * pump then creates the server from the client's first datagram and carries traffic until both
 * ends are quiet. After acting on one side, a test pumps again and looks at the other through
 * events, read_state or close_reason. Time-outs are reached by run_timers_until, with no real
 * waiting.
 */
#include "netstack/transport/quic/quic_connection.h"

#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <numeric>


namespace netstack::quic {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Timestamps count nanoseconds, as ngtcp2's do, so 1 ms is 1,000,000.
constexpr Timestamp kMs = 1'000'000;

UdpEndpoint ep(unsigned short port) { return {boost::asio::ip::make_address("127.0.0.1"), port}; }

// A client and a server connection joined by an in-memory link with a fake
// clock. `drop_to_server` loses everything the client sends.
struct Link {
  IdentityKey client_host = IdentityKey::generate(), server_host = IdentityKey::generate();
  std::shared_ptr<const TlsContext> client_tls = TlsContext::make(client_host).value();
  std::shared_ptr<const TlsContext> server_tls = TlsContext::make(server_host).value();
  // Both ends are given this one secret, and the stateless reset test derives its tokens from it
  // too.
  StaticSecret secret{};
  Config config;
  Timestamp now = 1'000 * kMs;
  // `server` stays null until pump delivers a first datagram, so the helpers test it before use.
  // `client` is not tested: dial must come before pump.
  std::unique_ptr<Connection> client, server;
  std::vector<Bytes> to_server, to_client;
  bool drop_to_server = false;

  // The client is port 1000 and the server port 2000; dial, accept and receive all take the local
  // endpoint first.
  void dial(PeerCheck check = nullptr) {
    client = Connection::dial(config, client_tls, secret, ep(1000), ep(2000), std::move(check), now).value();
  }

  // Moves datagrams until both sides are quiet.
  void pump() {
    // The bound turns an exchange that never settles into a test failure instead of a hang.
    for (int round = 0; round < 10000; ++round) {
      client->flush([&](std::span<const std::uint8_t> d, const UdpEndpoint&) {
        if (!drop_to_server) to_server.emplace_back(d.begin(), d.end());
      }, now);
      if (server) {
        server->flush([&](std::span<const std::uint8_t> d, const UdpEndpoint&) { to_client.emplace_back(d.begin(), d.end()); },
                      now);
      }
      if (to_server.empty() && to_client.empty()) {
        // Quiet: run timers that are due soon (pacing, delayed acks), else stop.
        const Timestamp next = std::min(client->expiry(), server ? server->expiry() : UINT64_MAX);
        // With the clock at 1,000 ms, a timer due at 1,025 ms is run here, while one due at 1,500
        // ms ends the pump. Longer waits such as the idle time-out are left to run_timers_until.
        if (next > now + 100 * kMs) return;
        // An expiry may already be past; max keeps the clock from going back.
        now = std::max(now, next);
        client->on_timer(now);
        if (server) server->on_timer(now);
        continue;
      }
      // std::exchange takes the batch and leaves the queue empty, so the quiet check sees only
      // what the next flush adds.
      for (auto& d : std::exchange(to_server, {})) {
        // accept sets the server up from the first datagram, but that same datagram must still go
        // through receive below.
        if (!server) server = Connection::accept(config, server_tls, secret, ep(2000), ep(1000), d, now).value();
        server->receive(d, ep(2000), ep(1000), now);
      }
      for (auto& d : std::exchange(to_client, {})) client->receive(d, ep(1000), ep(2000), now);
      // A reply flushed in the next round arrives 1 ms after the data it answers, so the
      // connections see a round trip above zero.
      now += kMs;
    }
    // FAIL returns from pump alone; the calling test goes on.
    FAIL() << "link never went quiet";
  }

  // Advances the clock to the earliest timer and runs it.
  void run_timers_until(Timestamp end) {
    // Repeats, one timer step at a time, until `end` or until both sides are closed, a null server
    // counting as closed. The pump in each step can carry the clock somewhat past `end`.
    while (now < end) {
      Timestamp next = std::min(client->expiry(), server ? server->expiry() : UINT64_MAX);
      // Without this cap a distant timer, or UINT64_MAX for none, would throw the clock far beyond
      // the time asked for.
      if (next > end) next = end;
      now = std::max(now, next);
      client->on_timer(now);
      if (server) server->on_timer(now);
      pump();
      // Stopping here leaves `now` near the moment of closing.
      if (client->closed() && (!server || server->closed())) return;
    }
  }
};

// Empties the event queue and keeps just the kinds. Stream ids are lost, so tests that need them
// loop over next_event themselves.
std::vector<ConnectionEvent::Kind> drain(Connection& c) {
  std::vector<ConnectionEvent::Kind> kinds;
  while (auto e = c.next_event()) kinds.push_back(e->kind);
  return kinds;
}

bool has(const std::vector<ConnectionEvent::Kind>& v, ConnectionEvent::Kind k) {
  return std::find(v.begin(), v.end(), k) != v.end();
}

TEST(QuicConnection, handshake_authenticates_both_sides) {
  Link link;
  link.dial([&](const PublicKey& p) { return p == link.server_host.public_key(); });
  link.pump();
  ASSERT_TRUE(link.client->handshake_completed());
  ASSERT_TRUE(link.server->handshake_completed());
  EXPECT_TRUE(has(drain(*link.client), ConnectionEvent::Kind::handshake_completed));
  // Both sides know the other's key, although accept was given no check: the client has to show
  // its identity too.
  EXPECT_EQ(*link.client->peer(), link.server_host.public_key());
  EXPECT_EQ(*link.server->peer(), link.client_host.public_key());
}

TEST(QuicConnection, dialer_refuses_an_unexpected_peer) {
  Link link;
  link.dial([](const PublicKey&) { return false; });
  link.pump();
  EXPECT_FALSE(link.client->handshake_completed());
  ASSERT_TRUE(link.client->closed());
  EXPECT_EQ(link.client->close_reason(), make_error_code(netstack::Error::peer_id_mismatch));
  // The server heard the refusal and never completed either.
  EXPECT_FALSE(link.server->handshake_completed());
  EXPECT_TRUE(link.server->closed());
}

TEST(QuicConnection, handshake_that_never_finishes_times_out) {
  Link link;
  link.config.handshake_timeout = 5000ms;
  // Nothing arrives, so no server is ever accepted and the link runs with `server` null
  // throughout.
  link.drop_to_server = true;
  link.dial();
  // Taken before pump, which can itself move the clock by running timers.
  const Timestamp start = link.now;
  link.pump();
  // One second more than the time-out, so the deadline falls within the run; the last check then
  // makes sure it did not close early.
  link.run_timers_until(start + 6000 * kMs);
  ASSERT_TRUE(link.client->closed());
  EXPECT_EQ(link.client->close_reason(), make_error_code(netstack::Error::timeout));
  EXPECT_GE(link.now, start + 5000 * kMs);
}

TEST(QuicConnection, silent_peer_hits_the_idle_timeout) {
  Link link;
  link.config.keep_alive_interval = 0ms;  // no keep-alive, so idleness shows
  link.dial();
  link.pump();
  ASSERT_TRUE(link.client->handshake_completed());
  // Needed along with the reset below: if the client's datagrams still arrived, pump would accept
  // a new server from them.
  link.drop_to_server = true;
  link.server.reset();  // the server vanishes without a word
  // Twice the 10,000 ms idle time-out named in the expected detail.
  link.run_timers_until(link.now + 20'000 * kMs);
  ASSERT_TRUE(link.client->closed());
  EXPECT_EQ(link.client->close_reason(), make_error_code(Error::idle_timeout));
  EXPECT_EQ(link.client->close_detail(), "closed by us: idle time-out, nothing heard for 10000 ms");
}

TEST(QuicConnection, keep_alive_holds_an_idle_connection_open) {
  Link link;
  link.dial();
  link.pump();
  // Three times the 10 s idle time-out seen in the test above, so only keep-alive traffic can have
  // kept both ends open.
  link.run_timers_until(link.now + 30'000 * kMs);
  EXPECT_FALSE(link.client->closed());
  EXPECT_FALSE(link.server->closed());
}

// Reads everything available on `id` into `out`.
void read_all(Connection& c, StreamId id, Bytes& out) {
  // A read of 0 means nothing is there now, not that the stream has ended; tests ask read_state
  // for `fin`.
  std::uint8_t buf[4096];
  while (std::size_t n = c.read(id, buf)) out.insert(out.end(), buf, buf + n);
}

TEST(QuicConnection, stream_carries_data_both_ways_with_end_of_stream) {
  Link link;
  link.dial();
  link.pump();
  drain(*link.server);
  const StreamId id = link.client->open_stream().value();
  // Filled by iota with i mod 256, so data that slips by a byte fails the comparison.
  Bytes payload(3'000'000);
  std::iota(payload.begin(), payload.end(), 0);
  std::size_t offset = 0;
  Bytes at_server;
  StreamId server_id = -1;
  // While data is left to write, the first half short-circuits the second. By the end of the first
  // pass ASSERT_NE has proved the id, so read_state is never asked about -1.
  while (offset < payload.size() || !link.server->read_state(server_id).fin) {
    if (offset < payload.size()) {
      // write returns how many bytes it took, which may be fewer than offered; the rest is offered
      // again after the next pump.
      offset += link.client->write(id, std::span(payload).subspan(offset)).value();
      if (offset == payload.size()) {
        // Runs once, right after the last byte is taken, because the outer condition is false from
        // then on.
        ASSERT_TRUE(link.client->close_write(id));
      }
    }
    link.pump();
    while (auto e = link.server->next_event()) {
      if (e->kind == ConnectionEvent::Kind::stream_opened) server_id = e->stream;
    }
    ASSERT_NE(server_id, -1);
    // Reading inside the loop hands back flow-control credit; a payload larger than the receive
    // windows would otherwise stall.
    read_all(*link.server, server_id, at_server);
  }
  EXPECT_EQ(at_server, payload);
  // Reply and finish from the server side.
  const Bytes reply{'p', 'o', 'n', 'g'};
  ASSERT_EQ(link.server->write(server_id, reply).value(), reply.size());
  ASSERT_TRUE(link.server->close_write(server_id));
  link.pump();
  Bytes at_client;
  read_all(*link.client, id, at_client);
  EXPECT_EQ(at_client, reply);
  EXPECT_TRUE(link.client->read_state(id).fin);
  // Writing after close_write is refused.
  EXPECT_EQ(link.client->write(id, reply).error(), make_error_code(netstack::Error::write_closed));
}

TEST(QuicConnection, reset_reaches_the_peer) {
  Link link;
  link.dial();
  link.pump();
  const StreamId id = link.client->open_stream().value();
  ASSERT_TRUE(link.client->write(id, Bytes{1, 2, 3}));
  link.pump();
  StreamId server_id = -1;
  while (auto e = link.server->next_event()) {
    if (e->kind == ConnectionEvent::Kind::stream_opened) server_id = e->stream;
  }
  link.client->reset(id, 7);
  link.pump();
  EXPECT_TRUE(link.server->read_state(server_id).reset);
  // This first result is left unchecked; only the write after one more pump has to fail.
  auto w = link.server->write(server_id, Bytes{4});
  link.pump();
  // The server's write side dies too (the reset came with STOP_SENDING).
  w = link.server->write(server_id, Bytes{4});
  EXPECT_FALSE(w);
}

TEST(QuicConnection, stream_limit_is_enforced_and_released) {
  Link link;
  link.config.max_concurrent_streams = 4;
  link.dial();
  link.pump();
  std::vector<StreamId> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(link.client->open_stream().value());
  // Four streams are open under a limit of 4, so the fifth is refused locally, before any packet
  // is exchanged.
  EXPECT_EQ(link.client->open_stream().error(), make_error_code(netstack::Error::limit_exceeded));
  // Finishing both directions of one stream frees a slot.
  ASSERT_TRUE(link.client->close_write(ids[0]));
  link.pump();
  std::vector<StreamId> opened;
  while (auto e = link.server->next_event()) {
    if (e->kind == ConnectionEvent::Kind::stream_opened) opened.push_back(e->stream);
  }
  // The other three streams have sent nothing, so the server has heard of just the one that was
  // finished.
  ASSERT_EQ(opened.size(), 1u);
  ASSERT_TRUE(link.server->close_write(opened[0]));
  // The server ends its own direction and then lets go of the stream. The pump that follows is
  // needed because the client learns of a raised stream limit only from a frame.
  link.server->release(opened[0]);
  link.pump();
  drain(*link.client);
  EXPECT_TRUE(link.client->open_stream());
}

TEST(QuicConnection, unread_data_is_bounded_by_the_stream_window) {
  Link link;
  link.config.stream_receive_window = 100'000;
  // Larger than the stream window, so with one stream it is the 100,000-byte stream limit that
  // stops the sender, not this one.
  link.config.connection_receive_window = 150'000;
  link.dial();
  link.pump();
  const StreamId id = link.client->open_stream().value();
  const Bytes big(1'000'000, 0xab);
  // Checks only that write succeeded, not that it took the whole 1,000,000 bytes.
  ASSERT_TRUE(link.client->write(id, big));
  link.pump();
  StreamId server_id = -1;
  while (auto e = link.server->next_event()) {
    if (e->kind == ConnectionEvent::Kind::stream_opened) server_id = e->stream;
  }
  EXPECT_EQ(link.server->read_state(server_id).available, 100'000u);
  // Reading gives credit back and more arrives.
  Bytes got;
  read_all(*link.server, server_id, got);
  link.pump();
  EXPECT_GT(link.server->read_state(server_id).available, 0u);
}

TEST(QuicConnection, application_close_reaches_the_peer) {
  Link link;
  link.dial();
  link.pump();
  link.client->close(7, link.now);
  // The closing side has its reason and detail at once, before any pump; the server learns of the
  // close only when the datagram is carried over.
  EXPECT_EQ(link.client->close_reason(), make_error_code(netstack::Error::connection_closed));
  EXPECT_EQ(link.client->close_detail(), "closed by us: application error 0x7");
  link.pump();
  EXPECT_TRUE(link.server->closed());
  EXPECT_EQ(link.server->close_reason(), make_error_code(netstack::Error::connection_closed));
  EXPECT_EQ(link.server->close_detail(), "closed by the peer: application error 0x7");
}

// A peer that forgot the connection answers with a stateless reset: the
// token it derives from its secret for the connection id we send to.
TEST(QuicConnection, stateless_reset_from_the_peer_closes_at_once) {
  Link link;
  link.dial();
  link.pump();
  ASSERT_TRUE(link.client->handshake_completed());
  // Builds a 40-byte datagram: a header byte, filler, and the 16-byte token at offsets 24 to 39.
  // `flip` is XORed into the last byte, so 0 keeps the token valid and 1 spoils it.
  const auto reset_for = [&](const ConnectionId& cid, std::uint8_t flip) {
    ngtcp2_cid id;
    ngtcp2_cid_init(&id, cid.bytes.data(), cid.size);
    std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
    // Uses the secret the server was given, so the result is the token the server itself would
    // derive for this id.
    EXPECT_EQ(ngtcp2_crypto_generate_stateless_reset_token(token, link.secret.data(), link.secret.size(), &id), 0);
    // Parentheses matter here: braces would make a vector of the two bytes 40 and 0x5a.
    Bytes datagram(40, 0x5a);
    datagram[0] = 0x41;  // a short header
    std::copy(std::begin(token), std::end(token), datagram.end() - NGTCP2_STATELESS_RESET_TOKENLEN);
    datagram.back() ^= flip;
    return datagram;
  };
  const auto server_ids = link.server->routing_ids();
  // A wrong token, a long header and a datagram too short are not resets.
  for (const auto& cid : server_ids) {
    EXPECT_FALSE(link.client->is_stateless_reset(reset_for(cid, 1)));
    Bytes long_header = reset_for(cid, 0);
    // The top bit marks a long header: it is set in 0xc1 and clear in 0x41. The token stays valid,
    // so only the header form can cause the refusal.
    long_header[0] = 0xc1;
    EXPECT_FALSE(link.client->is_stateless_reset(long_header));
    Bytes short_one = reset_for(cid, 0);
    // Cuts filler only: the header byte, 3 filler bytes and the whole token remain, which leaves
    // the length as the one thing wrong.
    short_one.erase(short_one.begin() + 1, short_one.begin() + 21);  // 20 bytes
    EXPECT_FALSE(link.client->is_stateless_reset(short_one));
  }
  // is_stateless_reset only answers a question; closing takes the separate call to
  // on_stateless_reset below.
  EXPECT_FALSE(link.client->closed());
  bool matched = false;
  for (const auto& cid : server_ids) {
    // One match is enough, since the test does not know which of the server's ids the client is
    // sending to.
    if (link.client->is_stateless_reset(reset_for(cid, 0))) matched = true;
  }
  ASSERT_TRUE(matched);
  link.client->on_stateless_reset();
  EXPECT_TRUE(link.client->closed());
  EXPECT_EQ(link.client->close_reason(), make_error_code(netstack::Error::connection_closed));
  EXPECT_EQ(link.client->close_detail(), "closed by the peer: stateless reset");
}

}  // namespace
}  // namespace netstack::quic

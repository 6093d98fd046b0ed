/*
 * Runs QuicTransport end to end over real loopback UDP sockets. Apart from the address test, each
 * body is a coroutine driven by run, with both ends of the connection on one thread, so shared
 * counters need no locks. A Node supplies an identity and a transport, one node listens on a port
 * chosen by the system, and another dials the address the listener reports. The tests cover the
 * echo of many streams, the check of the peer ID, the inbound gate, timeouts, and how the end of a
 * stream or connection is seen by the other side.
 */
#include "netstack/transport/quic/quic_transport.h"

#include "netstack/transport/inbound_gate.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <numeric>

namespace netstack::quic {
namespace {

using namespace std::chrono_literals;

// Runs `body` on a single-threaded io_context and stops the context when it
// returns; fails the test if it has not finished after a generous bound (it
// never should come close). Coroutines the body spawned must own what they use.
template <class F>
void run(F body) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    co_await body(io.get_executor());
    done = true;
    // Without this the context would keep running while background coroutines, such as an accept
    // loop, still wait.
    io.stop();
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  // Returns early once the body has stopped the context. An exception from the body is rethrown by
  // the completion handler and leaves through this call.
  io.run_for(60s);
  ASSERT_TRUE(done) << "test body did not finish";
}

Multiaddr addr(const std::string& text) { return Multiaddr::from_string(text).value(); }

struct Node {
  IdentityKey key = IdentityKey::generate();
  // Members are initialised in the order they are declared, so key must stay above id, which is
  // derived from it.
  PeerId id = PeerId::from_public_key(key.public_key());
  std::unique_ptr<QuicTransport> transport;
  Node(const Executor& ex, Config config = {}) : transport(QuicTransport::make(ex, key, config).value()) {}
};

TEST(QuicTransport, takes_only_quic_v1_addresses) {
  // The context is never run, because can_dial and can_listen answer from the address alone.
  asio::io_context io;
  Node node(io.get_executor());
  struct Case {
    const char* address;
    bool dial, listen;
  };
  // A trailing peer ID names whom to expect, which makes sense for dialing but not for listening,
  // so that row is split. The last four rows fail both ways: the older quic name, TCP, a DNS name,
  // and a further protocol on top.
  const Case cases[] = {
      {"/ip4/127.0.0.1/udp/4001/quic-v1", true, true},
      {"/ip6/::1/udp/4001/quic-v1", true, true},
      {"/ip4/127.0.0.1/udp/4001/quic-v1/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA", true, false},
      {"/ip4/127.0.0.1/udp/4001/quic", false, false},
      {"/ip4/127.0.0.1/tcp/4001", false, false},
      {"/dns4/example.com/udp/4001/quic-v1", false, false},
      {"/ip4/127.0.0.1/udp/4001/quic-v1/webtransport", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const Multiaddr a = addr(c.address);
    EXPECT_EQ(node.transport->can_dial(a), c.dial);
    EXPECT_EQ(node.transport->can_listen(a), c.listen);
  }
}

// (The executor is fetched in its own statement: g++ 12 mishandles
// temporaries in a full expression that also contains co_await.)
awaitable<void> echo_all(std::shared_ptr<MuxedConnection> conn) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await conn->accept_stream();
    // An error from accept_stream ends the loop, which is how the coroutine finishes once the
    // connection is closed.
    if (!s) co_return;
    // Each stream gets its own coroutine, so a slow one does not hold up the others. The stream is
    // moved into the lambda, which keeps it alive after this iteration ends.
    asio::co_spawn(ex,
                   [s = std::move(*s)]() mutable -> awaitable<void> {
                     // Returns only when the peer has ended its sending side, so the echo starts
                     // after the whole payload has arrived. The limit is 64 MiB.
                     auto data = co_await read_to_end(*s, 64 << 20);
                     if (!data) co_return;
                     (void)co_await s->write(*data);
                     (void)co_await s->close();
                   },
                   asio::detached);
  }
}

TEST(QuicTransport, dial_listen_and_echo_on_concurrent_streams) {
  run([](Executor ex) -> awaitable<void> {
    Node a(ex), b(ex);
    // Port 0 lets the system pick a free one, and local_address reports the real port. The shared
    // pointer lets the accepting coroutine hold the listener as well.
    std::shared_ptr<Listener> listener = b.transport->listen(addr("/ip4/127.0.0.1/udp/0/quic-v1")).value();
    const Multiaddr where = listener->local_address();
    EXPECT_NE(udp_endpoint_of(where)->port(), 0);
    // A slot on the heap shared by the body and the accepting coroutine. The coroutine may still
    // be suspended when the body returns, so it cannot refer to the body's locals.
    auto inbound = std::make_shared<std::shared_ptr<MuxedConnection>>();
    asio::co_spawn(ex, [listener, inbound]() -> awaitable<void> {
      auto c = co_await listener->accept();
      if (!c) co_return;
      *inbound = std::move(*c);
      co_await echo_all(*inbound);
    }, asio::detached);

    auto conn = co_await a.transport->dial(where.with_peer_id(b.id));
    EXPECT_TRUE(conn) << conn.error().message();
    // Failures are handled with EXPECT and an explicit co_return, because the ASSERT macros
    // contain a plain return, which a coroutine does not allow.
    if (!conn) co_return;
    EXPECT_EQ((*conn)->remote_peer(), b.id);
    EXPECT_EQ((*conn)->local_peer(), a.id);
    EXPECT_EQ((*conn)->role(), Role::dialer);

    constexpr int kStreams = 20;
    int finished = 0;
    for (int i = 0; i < kStreams; ++i) {
      // i is copied because the loop moves on while the coroutine runs. The rest can be captured
      // by reference, since the body waits below until every stream has finished.
      asio::co_spawn(ex, [&, i]() -> awaitable<void> {
        auto s = co_await (*conn)->open_stream();
        EXPECT_TRUE(s);
        if (!s) co_return;
        // Sizes run from 100,000 to 119,000 bytes and each pattern starts at its own value, so
        // data mixed up between streams would not compare equal.
        Bytes payload(100'000 + i * 1000);
        std::iota(payload.begin(), payload.end(), static_cast<std::uint8_t>(i));
        EXPECT_TRUE(co_await (*s)->write(payload));
        // Ends only the sending side. The echo waits for this end, and the reply still comes back
        // on the same stream.
        EXPECT_TRUE(co_await (*s)->close_write());
        auto back = co_await read_to_end(**s, 1 << 20);
        EXPECT_TRUE(back);
        if (back) {
          EXPECT_EQ(*back, payload);
        }
        ++finished;
      }, asio::detached);
    }
    asio::steady_timer t(ex);
    // Checks every 5 ms, and each wait gives the thread back so that the streams can make
    // progress.
    while (finished < kStreams) {
      t.expires_after(5ms);
      co_await t.async_wait(use_nothrow);
    }
    EXPECT_TRUE(*inbound);
    if (*inbound) {
      EXPECT_EQ((*inbound)->remote_peer(), a.id);
      EXPECT_EQ((*inbound)->role(), Role::listener);
    }
    co_await (*conn)->close();
    EXPECT_TRUE((*conn)->is_closed());
    listener->close();
  });
}

TEST(QuicTransport, dial_refuses_a_listener_with_another_peer_id) {
  run([](Executor ex) -> awaitable<void> {
    Node a(ex), b(ex);
    auto listener = b.transport->listen(addr("/ip4/127.0.0.1/udp/0/quic-v1")).value();
    // The address is right but the ID belongs to a freshly generated key, so the listener cannot
    // prove it and the dial must fail.
    const PeerId someone_else = PeerId::from_public_key(IdentityKey::generate().public_key());
    auto conn = co_await a.transport->dial(listener->local_address().with_peer_id(someone_else));
    EXPECT_FALSE(conn);
    if (!conn) {
      EXPECT_EQ(conn.error(), make_error_code(netstack::Error::peer_id_mismatch));
    }
    listener->close();
  });
}

TEST(QuicTransport, an_inbound_connection_without_a_permit_gets_no_handshake) {
  run([](Executor ex) -> awaitable<void> {
    Config quick;
    // A refused dialer hears nothing back and learns of it only by timing out, so a short limit
    // keeps the test quick.
    quick.handshake_timeout = 300ms;
    Node a(ex, quick), b(ex, quick), c(ex);
    std::shared_ptr<Listener> listener = c.transport->listen(addr("/ip4/127.0.0.1/udp/0/quic-v1")).value();
    // Room for a single connection, which the test itself takes first.
    auto gate = std::make_shared<InboundGate>(InboundGate::Limits{1});
    listener->set_inbound_gate(gate);
    const Multiaddr where = listener->local_address().with_peer_id(c.id);

    // One upgrade at a time, and it is taken here.
    auto busy = gate->admit(where);
    EXPECT_TRUE(busy);
    auto refused = co_await a.transport->dial(where);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error(), make_error_code(netstack::Error::timeout));
    }
    // At least one and not exactly one, because the dialer may resend its Initial before it gives
    // up and each copy is asked about again.
    EXPECT_GE(gate->counts().refused, 1u);
    // The one counted here is the permit the test holds, not the refused dialer.
    EXPECT_EQ(gate->counts().connections, 1u);

    // Once the place is free a handshake goes through, and its connection
    // holds a permit until it is gone.
    busy.reset();
    auto admitted = co_await b.transport->dial(where);
    EXPECT_TRUE(admitted);
    // Still 1, but now it is the dialed connection that holds the place freed by the reset.
    EXPECT_EQ(gate->counts().connections, 1u);
    if (admitted) co_await (*admitted)->close();
    asio::steady_timer t(ex);
    // The listener's side gives its permit back some time after the dialer's close returns, so the
    // count is polled until it reaches zero.
    while (gate->counts().connections > 0) {
      t.expires_after(5ms);
      co_await t.async_wait(use_nothrow);
    }
    listener->close();
  });
}

TEST(QuicTransport, handshake_with_a_silent_address_times_out) {
  run([](Executor ex) -> awaitable<void> {
    Config config;
    config.handshake_timeout = 300ms;
    Node a(ex, config);
    // A bound UDP socket that never answers.
    asio::ip::udp::socket silent(ex, UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto conn = co_await a.transport->dial(multiaddr_of(silent.local_endpoint()));
    EXPECT_FALSE(conn);
    if (!conn) {
      EXPECT_EQ(conn.error(), make_error_code(netstack::Error::timeout));
    }
  });
}

TEST(QuicTransport, stream_ends_reach_the_other_side) {
  run([](Executor ex) -> awaitable<void> {
    Node a(ex), b(ex);
    auto listener = b.transport->listen(addr("/ip4/127.0.0.1/udp/0/quic-v1")).value();
    using namespace asio::experimental::awaitable_operators;
    // Dial and accept run at the same time and their results come back as a pair.
    auto [conn, accepted] = co_await (a.transport->dial(listener->local_address()) && listener->accept());
    EXPECT_TRUE(conn && accepted);
    if (!conn || !accepted) co_return;
    std::uint8_t buf[16];

    // close_write: the reader sees the bytes, then end of stream.
    auto s1 = (co_await (*conn)->open_stream()).value();
    EXPECT_TRUE(co_await s1->write(as_bytes("hi")));
    EXPECT_TRUE(co_await s1->close_write());
    auto r1 = (co_await (*accepted)->accept_stream()).value();
    auto got = co_await read_to_end(*r1, 100);
    EXPECT_TRUE(got);
    if (got) {
      EXPECT_EQ(as_chars(*got), "hi");
    }
    // The half-closed side can still read.
    EXPECT_TRUE(co_await r1->write(as_bytes("yo")));
    EXPECT_TRUE(co_await r1->close_write());
    auto back = co_await read_to_end(*s1, 100);
    EXPECT_TRUE(back && as_chars(*back) == "yo");
    // s1 ended its own sending side earlier. It could go on reading, but a further write must
    // fail.
    EXPECT_EQ((co_await s1->write(as_bytes("x"))).error(), make_error_code(netstack::Error::write_closed));

    // reset: the reader's pending read fails with stream_reset.
    auto s2 = (co_await (*conn)->open_stream()).value();
    EXPECT_TRUE(co_await s2->write(as_bytes("a")));
    auto r2 = (co_await (*accepted)->accept_stream()).value();
    // The byte is read before the reset, since a reset may discard data that has not been
    // delivered yet.
    auto first = co_await r2->read_some(buf);
    EXPECT_TRUE(first && *first == 1);
    s2->reset();
    auto after = co_await r2->read_some(buf);
    EXPECT_FALSE(after);
    if (!after) {
      EXPECT_EQ(after.error(), make_error_code(netstack::Error::stream_reset));
    }

    // Connection close: pending accept and reads end with connection_closed.
    auto s3 = (co_await (*conn)->open_stream()).value();
    EXPECT_TRUE(co_await s3->write(as_bytes("b")));
    auto r3 = (co_await (*accepted)->accept_stream()).value();
    // This takes the only byte sent, so the next read has no data to return and can only report
    // the close.
    EXPECT_TRUE(co_await r3->read_some(buf));
    co_await (*conn)->close();
    auto closed_read = co_await r3->read_some(buf);
    EXPECT_FALSE(closed_read);
    if (!closed_read) {
      EXPECT_EQ(closed_read.error(), make_error_code(netstack::Error::connection_closed));
    }
    auto no_more = co_await (*accepted)->accept_stream();
    EXPECT_FALSE(no_more);
    // The side that closed is held to it too and cannot open a new stream.
    EXPECT_FALSE(co_await (*conn)->open_stream());
    listener->close();
  });
}

}  // namespace
}  // namespace netstack::quic

/*
 * Runs multiplexed connections over in-memory pipes on an io_context and checks what callers of
 * the stream interface see. Most tests join a dialer and a listener, open a stream on one, accept
 * it on the other and move data between them. Others put a connection opposite a test that reads
 * and writes raw frames, so that the exact bytes on the wire can be chosen or examined. Timing is
 * mostly steered by posting to the executor, which lets background tasks run until the state under
 * test has settled. Coroutines use EXPECT with an early co_return, because the ASSERT macros
 * contain a plain return that a coroutine may not have.
 */
#include "netstack/muxer/yamux/yamux_connection.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "netstack/core/memory_stream.h"
#include "netstack/muxer/yamux/yamux_frame.h"
#include "netstack/security/noise/noise_session.h"
#include "tests/netstack/support/stream_contract.h"

namespace netstack::yamux {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using test::run_until_done;

// Wraps a stream as if a security handshake had just succeeded, without doing one: bytes pass
// through unchanged. Both identities are new on each call, so the two ends of one pipe do not name
// each other as peers. A test that compares peer ids across the pipe would need identities shared
// between the calls.
SecuredConnection secured(StreamPtr stream, netstack::Role role) {
  auto local = IdentityKey::generate();
  auto remote = IdentityKey::generate();
  return SecuredConnection{std::move(stream), PeerId::from_public_key(local.public_key()),
                           PeerId::from_public_key(remote.public_key()), remote.public_key(), Multiaddr(), Multiaddr(),
                           role};
}

// Each post goes behind the handlers already queued, so a hundred of them give background tasks
// many turns to run. No clock is involved, and nothing here confirms that those tasks have
// finished.
awaitable<void> yield_a_while() {
  for (int i = 0; i < 100; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// The header encoder appends to a vector of std::byte while the streams here carry unsigned
// octets, hence the copy. The payload is not compared with the length in the header, so a test can
// announce more data than it sends.
Bytes frame_bytes(const FrameHeader& h, const Bytes& payload = {}) {
  std::vector<std::byte> out;
  append_header(h, out);
  Bytes b(out.size());
  std::memcpy(b.data(), out.data(), out.size());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// A dialer and a listener joined by an in-memory pipe. `pipe_a` stays
// reachable so a test can break the transport under them.
struct Joined {
  MuxedConnectionPtr dialer;
  MuxedConnectionPtr listener;
  // Does not own the stream: the dialer's connection takes it over in join(). The pointer must not
  // be used once that connection has let go of its transport.
  Stream* pipe_a = nullptr;
};

Joined join(const Executor& ex, std::size_t pipe_capacity = 64 * 1024) {
  auto [a, b] = make_memory_pipe(ex, pipe_capacity);
  Joined j;
  // The address has to be taken before the move on the next line, which leaves `a` empty.
  j.pipe_a = a.get();
  j.dialer = make_connection(secured(std::move(a), netstack::Role::dialer));
  j.listener = make_connection(secured(std::move(b), netstack::Role::listener));
  return j;
}

// ---------------------------------------------------------- stream contract

class YamuxStreamContract : public ::testing::TestWithParam<test::StreamContractCase> {};

TEST_P(YamuxStreamContract, holds) {
  // Each contract case gets a newly joined pair. The connections travel along as the third member
  // of the result, so they live as long as the streams the contract works on; as plain locals they
  // would be gone when this coroutine returned.
  test::run_stream_contract(GetParam(), [](Executor ex) -> awaitable<test::StreamPair> {
    auto joined = std::make_shared<Joined>(join(ex));
    auto a = co_await joined->dialer->open_stream();
    auto b = co_await joined->listener->accept_stream();
    EXPECT_TRUE(a && b);
    co_return test::StreamPair{std::move(*a), std::move(*b), joined};
  });
}

INSTANTIATE_TEST_SUITE_P(Yamux, YamuxStreamContract, ::testing::ValuesIn(test::stream_contract_cases()),
                         test::stream_contract_name);

// ------------------------------------------------------ many streams at once

TEST(YamuxConnection, echoes_on_many_concurrent_streams_over_a_narrow_pipe) {
  asio::io_context io;
  run_until_done(io, [&]() -> awaitable<void> {
    // The pipe holds 8 KiB while 64 streams carry 96 KiB each way, 6 MiB in either direction.
    // Writers at both ends therefore have to wait for room again and again, and the test ends only
    // if each connection goes on reading while its own writes are held up.
    auto j = join(io.get_executor(), 8 * 1024);
    constexpr int kStreams = 64;
    constexpr std::size_t kSize = 96 * 1024;
    int echoed = 0, checked = 0;

    // Lives in this frame, which outlasts every echo task it starts.
    auto echo_one = [&](StreamPtr s) -> awaitable<void> {
      // The echo starts only after the peer's end of stream, so a client has to call close_write()
      // before it can get anything back. The limit of 1 MiB leaves ample room above the 98,304
      // bytes sent.
      auto data = co_await read_to_end(*s, 1 << 20);
      EXPECT_TRUE(data);
      {
        auto done = co_await s->write(*data);
        EXPECT_TRUE(done);
      }
      {
        auto done = co_await s->close();
        EXPECT_TRUE(done);
      }
      ++echoed;
    };
    auto echo_server = [&]() -> awaitable<void> {
      for (int i = 0; i < kStreams; ++i) {
        auto s = co_await j.listener->accept_stream();
        EXPECT_TRUE(s);
        if (!s) co_return;
        // The stream is moved into the echo task, which then owns it alone. Accepting goes on at
        // once, so a slow echo does not hold up the streams behind it.
        asio::co_spawn(io, echo_one(std::move(*s)), asio::detached);
      }
    };
    auto client = [&](int n) -> awaitable<void> {
      auto s = co_await j.dialer->open_stream();
      EXPECT_TRUE(s);
      if (!s) co_return;
      Bytes data(kSize);
      // The pattern depends on the client number: client 1 sends 1, 2, 3 and client 2 sends 2, 4,
      // 6. The first byte is n itself, different for each n from 1 to 64, so data delivered to the
      // wrong stream shows in the comparison.
      for (std::size_t i = 0; i < kSize; ++i) data[i] = static_cast<std::uint8_t>(i * n + n);
      auto sender = [&]() -> awaitable<void> {
        {
          auto done = co_await (*s)->write(data);
          EXPECT_TRUE(done);
        }
        {
          auto done = co_await (*s)->close_write();
          EXPECT_TRUE(done);
        }
      };
      auto receiver = [&]() -> awaitable<Result<Bytes>> { co_return co_await read_to_end(**s, 1 << 20); };
      // Sends and receives at the same time. The void result of the sender drops out of the &&, so
      // `back` is just the receiver's result.
      auto back = co_await (sender() && receiver());
      EXPECT_TRUE(back && *back == data);
      // Reached even when the comparison above failed, since EXPECT does not stop the coroutine.
      // The count at the end thus shows how many clients ran to completion, not how many matched.
      ++checked;
    };

    auto clients = [&]() -> awaitable<void> {
      // Start them all, then wait for each.
      std::vector<std::shared_ptr<bool>> done;
      for (int i = 0; i < kStreams; ++i) {
        auto flag = std::make_shared<bool>(false);
        done.push_back(flag);
        // The completion handler shares ownership of the flag and sets it even if the client ended
        // with an exception. The wait below then still finishes, and the failure appears as a
        // `checked` count below 64.
        asio::co_spawn(io, client(i + 1), [flag](std::exception_ptr) { *flag = true; });
      }
      for (auto& flag : done) {
        while (!*flag) co_await asio::post(io, asio::use_awaitable);
      }
    };
    co_await (echo_server() && clients());
    EXPECT_EQ(checked, kStreams);
    // The echo tasks are detached, and a client can see the end of its stream before the echo task
    // has returned from close(). These turns let the last of them reach the counter before it is
    // compared.
    co_await yield_a_while();
    EXPECT_EQ(echoed, kStreams);
    EXPECT_EQ(j.dialer->stream_count(), 0u);
    co_await j.dialer->close();
  });
}

// ------------------------------------------------------------ connection end

TEST(YamuxConnection, close_flushes_then_streams_keep_what_they_received) {
  asio::io_context io;
  run_until_done(io, [&]() -> awaitable<void> {
    auto j = join(io.get_executor());
    auto out = co_await j.dialer->open_stream();
    EXPECT_TRUE(out);
    {
      auto done = co_await (*out)->write(as_bytes("last words"));
      EXPECT_TRUE(done);
    }
    // The listener has not accepted anything yet. Closing must still hand over the stream and its
    // ten bytes, which the listener picks up below although the dialer is already closed.
    co_await j.dialer->close();
    EXPECT_TRUE(j.dialer->is_closed());

    auto in = co_await j.listener->accept_stream();
    EXPECT_TRUE(in);
    // After the go away no further stream comes.
    auto none = co_await j.listener->accept_stream();
    EXPECT_EQ(none.error(), make_error_code(netstack::Error::connection_closed));
    auto next = co_await j.dialer->open_stream();
    EXPECT_EQ(next.error(), make_error_code(netstack::Error::connection_closed));

    co_await yield_a_while();
    std::array<std::uint8_t, 64> buf{};
    auto n = co_await (*in)->read_some(buf);
    EXPECT_TRUE(n);
    if (n) {
      EXPECT_EQ(as_chars(BytesView(buf.data(), *n)), "last words");
    }
    // The writer never ended its side, so once the buffered bytes are gone the reader is told that
    // the connection closed. A plain end of stream here would make a cut-off message look
    // complete.
    auto after = co_await (*in)->read_some(buf);
    EXPECT_EQ(after.error(), make_error_code(netstack::Error::connection_closed));
    auto w = co_await (*in)->write(as_bytes("too late"));
    EXPECT_EQ(w.error(), make_error_code(netstack::Error::connection_closed));
  });
}

TEST(YamuxConnection, a_broken_transport_wakes_every_waiter) {
  asio::io_context io;
  run_until_done(io, [&]() -> awaitable<void> {
    auto j = join(io.get_executor());
    auto s = co_await j.dialer->open_stream();
    auto in = co_await j.listener->accept_stream();
    EXPECT_TRUE(s && in);
    {
      auto done = co_await (*s)->write(as_bytes("kept"));
      EXPECT_TRUE(done);
    }
    // Gives "kept" time to cross to the listener. Breaking the pipe earlier could lose it on the
    // way, and the read at the end would have nothing to find.
    co_await yield_a_while();

    auto waiting_accept = [&]() -> awaitable<void> {
      auto r = co_await j.dialer->accept_stream();
      EXPECT_EQ(r.error(), make_error_code(netstack::Error::connection_closed));
    };
    auto waiting_read = [&]() -> awaitable<void> {
      std::array<std::uint8_t, 16> buf{};
      auto r = co_await (*s)->read_some(buf);
      EXPECT_EQ(r.error(), make_error_code(netstack::Error::connection_closed));
    };
    auto breaker = [&]() -> awaitable<void> {
      // Lets the accept and the read go to sleep first, so that the break has to wake them.
      // Without the delay they might start on a connection already broken and fail at once, which
      // would prove nothing about waking.
      co_await yield_a_while();
      j.pipe_a->reset();  // the transport breaks
    };
    // Completes only when the accept and the read have both returned; a waiter that was forgotten
    // would keep the test here.
    co_await (waiting_accept() && waiting_read() && breaker());
    co_await yield_a_while();
    EXPECT_TRUE(j.dialer->is_closed());
    EXPECT_TRUE(j.listener->is_closed());
    // Data that arrived before the break is still there.
    std::array<std::uint8_t, 16> buf{};
    auto n = co_await (*in)->read_some(buf);
    EXPECT_TRUE(n);
    if (n) {
      EXPECT_EQ(as_chars(BytesView(buf.data(), *n)), "kept");
    }
  });
}

// A wait for readable ends once a read would not wait, and holds on while
// nothing comes: what then is there is taken without waiting.
TEST(YamuxConnection, a_wait_for_readable_ends_with_data_the_end_or_a_reset) {
  struct Case {
    const char* name;
    std::function<awaitable<void>(Stream& opened)> act;  // on the opener's end, after a quiet while
    Result<std::size_t> read;                              // what try_read_some then answers
  };
  const std::vector<Case> cases{
      {"data", [](Stream& a) -> awaitable<void> { EXPECT_TRUE(co_await a.write(as_bytes("hi"))); }, 2u},
      {"the end", [](Stream& a) -> awaitable<void> { EXPECT_TRUE(co_await a.close_write()); },
       ErrorCode(asio::error::eof)},
      {"a reset",
       [](Stream& a) -> awaitable<void> {
         a.reset();
         co_return;
       },
       ErrorCode(netstack::Error::stream_reset)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    run_until_done(io, [&]() -> awaitable<void> {
      auto j = join(io.get_executor());
      auto a = co_await j.dialer->open_stream();
      EXPECT_TRUE(a);
      if (!a) co_return;
      EXPECT_TRUE(co_await (*a)->write(as_bytes("?")));
      auto b = co_await j.listener->accept_stream();
      EXPECT_TRUE(b);
      if (!b) co_return;
      std::array<std::uint8_t, 8> buf{};
      // Takes the "?" that opened the exchange. Left in the buffer, it would make the wait on the
      // next line end at once instead of running into its timeout.
      EXPECT_EQ((*b)->try_read_some(buf).value(), 1u);
      // The timeout gives up the wait after 20 ms, and the same stream is then waited on again
      // below. A wait that is abandoned must therefore leave nothing behind that spoils the next
      // one.
      auto quiet = co_await with_timeout(std::chrono::milliseconds(20), (*b)->wait_readable());
      EXPECT_EQ(quiet.error(), make_error_code(netstack::Error::timeout));
      auto waiter = [&]() -> awaitable<void> { EXPECT_TRUE(co_await (*b)->wait_readable()); };
      auto actor = [&]() -> awaitable<void> {
        co_await yield_a_while();
        co_await c.act(**a);
      };
      // The waiter expects success in all three cases, the reset included: the wait only says that
      // a read has an answer. Which answer it is, two bytes, the end or an error, comes from the
      // read that follows, made without co_await.
      co_await (waiter() && actor());
      auto n = (*b)->try_read_some(buf);
      EXPECT_EQ(n, c.read);
      co_await j.dialer->close();
    });
  }
}

TEST(YamuxConnection, dropping_the_connection_closes_it_in_the_background) {
  asio::io_context io;
  run_until_done(io, [&]() -> awaitable<void> {
    auto j = join(io.get_executor());
    // Drops the dialer's pointer and does not call close() first. The listener must still learn of
    // the end: its accept returns an error instead of waiting for a peer that has gone.
    j.dialer.reset();
    auto r = co_await j.listener->accept_stream();
    EXPECT_EQ(r.error(), make_error_code(netstack::Error::connection_closed));
    co_await yield_a_while();
    EXPECT_TRUE(j.listener->is_closed());
  });
}

// ------------------------------------------------- against a raw wire peer

// One connection driven by a test that speaks raw frames on the other end.
struct RawPeer {
  MuxedConnectionPtr conn;
  StreamPtr wire;
};

RawPeer raw_peer(const Executor& ex) {
  auto [a, b] = make_memory_pipe(ex, 1 << 20);
  // The connection under test is the listener, so the raw side plays the dialer and opens streams
  // with odd ids: 1, 3, 5 and so on.
  return RawPeer{make_connection(secured(std::move(a), netstack::Role::listener)), std::move(b)};
}

// Returns fewer than `count` headers when the transport ends or a header does not decode. Callers
// look at the size of the result, and one of them asks for more than it expects in order to read
// up to the end.
awaitable<std::vector<FrameHeader>> read_headers(Stream& wire, std::size_t count) {
  std::vector<FrameHeader> out;
  while (out.size() < count) {
    std::array<std::uint8_t, kHeaderSize> raw;
    auto r = co_await read_exact(wire, raw);
    if (!r) break;
    auto h = decode_header(std::as_bytes(std::span<const std::uint8_t, kHeaderSize>(raw)));
    EXPECT_TRUE(h);
    if (!h) break;
    // Only in a data frame does the length announce bytes that follow. In a ping it is the value
    // to echo, in a go away the code; skipping that many bytes would lose the next header.
    if (h->type == FrameType::data && h->length > 0) {
      Bytes skip(h->length);
      auto skipped = co_await read_exact(wire, skip);
      if (!skipped) break;
    }
    out.push_back(*h);
  }
  co_return out;
}

// A transport that notes each write in a log the test shares.
class NotedWrites final : public Stream {
 public:
  // The log is held by reference, so it must outlive the connection that owns this stream. The
  // test declares it first, which makes it the last to be destroyed.
  NotedWrites(StreamPtr inner, std::vector<std::string>& log) : inner_(std::move(inner)), log_(log) {}
  awaitable<Result<std::size_t>> read_some(MutableBytesView buf) override { return inner_->read_some(buf); }
  awaitable<Result<void>> wait_readable() override { return inner_->wait_readable(); }
  Result<std::size_t> try_read_some(MutableBytesView buf) override { return inner_->try_read_some(buf); }
  Result<std::size_t> try_write_some(BytesView data) override {
    auto n = inner_->try_write_some(data);
    // An attempt that failed or found no room put nothing on the wire and is not noted. The
    // awaited write below is noted when it is called, before its bytes have gone.
    if (n && *n > 0) log_.push_back("write");
    return n;
  }
  awaitable<Result<void>> write(BytesView data) override {
    log_.push_back("write");
    return inner_->write(data);
  }
  awaitable<Result<void>> close_write() override { return inner_->close_write(); }
  awaitable<Result<void>> close() override { return inner_->close(); }
  void reset() override { inner_->reset(); }
  Executor get_executor() const override { return inner_->get_executor(); }

 private:
  StreamPtr inner_;
  std::vector<std::string>& log_;
};

// A burst of requests larger than one read is answered as it is read: the
// streams the first read woke are served, and their answers handed to the
// transport, before the last stream of the burst is taken in.
TEST(YamuxConnection, a_burst_is_answered_as_it_is_read) {
  asio::io_context io;
  run_until_done(io, [&]() -> awaitable<void> {
    std::vector<std::string> log;
    auto [a, b] = make_memory_pipe(io.get_executor(), 1 << 20);
    auto conn = make_connection(
        secured(std::make_unique<NotedWrites>(std::move(a), log), netstack::Role::listener));
    constexpr std::uint32_t kStreams = 100;  // 1,600 bytes: more than the first read takes
    Bytes burst;
    for (std::uint32_t i = 0; i < kStreams; ++i) {
      // SYN and FIN together make each frame a whole request: it opens the stream, carries "ping"
      // and ends the sender's side. The server's read_to_end() then finishes without another
      // frame.
      auto f = frame_bytes({FrameType::data, static_cast<std::uint16_t>(flag::syn | flag::fin), StreamId{2 * i + 1}, 4},
                           Bytes{'p', 'i', 'n', 'g'});
      burst.insert(burst.end(), f.begin(), f.end());
    }
    EXPECT_TRUE(co_await b->write(burst));
    std::size_t served = 0;
    for (std::uint32_t i = 0; i < kStreams; ++i) {
      auto s = co_await conn->accept_stream();
      EXPECT_TRUE(s);
      if (!s) co_return;
      log.push_back("accept");
      // The counter is a parameter: the lambda is gone once the task waits.
      asio::co_spawn(io, [](StreamPtr s, std::size_t& served) -> awaitable<void> {
        auto request = co_await read_to_end(*s, 64);
        EXPECT_EQ(request.value(), (Bytes{'p', 'i', 'n', 'g'}));
        EXPECT_TRUE(co_await s->write(as_bytes("pong")));
        EXPECT_TRUE(co_await s->close());
        ++served;
      }(std::move(*s), served), asio::detached);
    }
    while (served < kStreams) co_await asio::post(io, asio::use_awaitable);
    const auto first_write = std::find(log.begin(), log.end(), "write");
    // base() of a reverse iterator points one past the element found, so one is taken off. With
    // the log accept, write, accept, the reverse search finds index 2, base() is index 3 and the
    // result is 2; the first write at index 1 comes before it and the test passes. Had no write
    // begun until all streams were accepted, it would stand after the last accept.
    const auto last_accept = std::find(log.rbegin(), log.rend(), "accept").base() - 1;
    EXPECT_LT(first_write - log.begin(), last_accept - log.begin());
    co_await conn->close();
  });
}

// Over Noise, as in the network: the sender's batches end in short frames,
// and the reader takes what the session already holds after each of them.
// Several megabytes in writes of an odd size arrive whole and in order.
TEST(YamuxConnection, a_bulk_transfer_over_noise_arrives_whole_and_in_order) {
  asio::io_context io;
  run_until_done(io, [&]() -> awaitable<void> {
    auto [a, b] = make_memory_pipe(io.get_executor(), 1 << 20);
    const auto alice = IdentityKey::generate();
    const auto bob = IdentityKey::generate();
    // Both halves of the handshake must run together, since each waits for messages from the
    // other.
    auto [out, in] = co_await (noise::secure_outbound(std::move(a), alice, PeerId::from_public_key(bob.public_key())) &&
                               noise::secure_inbound(std::move(b), bob));
    EXPECT_TRUE(out && in);
    if (!out || !in) co_return;
    auto dialer = make_connection(secured(std::move(out->stream), netstack::Role::dialer));
    auto listener = make_connection(secured(std::move(in->stream), netstack::Role::listener));
    constexpr std::size_t kTotal = 6 * 1024 * 1024;
    constexpr std::size_t kWrite = 100'003;
    Bytes payload(kTotal);
    // i * 7 alone repeats every 256 bytes, so a block lost or moved by a multiple of that could go
    // unnoticed. The second term shifts the pattern by one after each 65,519 bytes: the byte at
    // that offset is 138 instead of 137.
    for (std::size_t i = 0; i < kTotal; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + i / 65'519);
    auto send = [&]() -> awaitable<bool> {
      auto s = co_await dialer->open_stream();
      if (!s) co_return false;
      // 6,291,456 bytes go out in 63 writes: 62 of 100,003 bytes and a last one of 91,270, which
      // std::min cuts to what is left.
      for (std::size_t off = 0; off < kTotal; off += kWrite) {
        if (!co_await (*s)->write(BytesView(payload.data() + off, std::min(kWrite, kTotal - off)))) co_return false;
      }
      co_return static_cast<bool>(co_await (*s)->close_write());
    };
    auto receive = [&]() -> awaitable<Result<Bytes>> {
      auto s = co_await listener->accept_stream();
      if (!s) co_return s.error();
      // The limit is twice the expected size, so repeated data would show as a wrong size and not
      // merely as a failed read.
      co_return co_await read_to_end(**s, 2 * kTotal);
    };
    auto [sent, received] = co_await (send() && receive());
    EXPECT_TRUE(sent);
    EXPECT_TRUE(received);
    if (received) {
      EXPECT_EQ(received->size(), kTotal);
      EXPECT_TRUE(*received == payload);
    }
    co_await dialer->close();
    co_await listener->close();
  });
}

TEST(YamuxConnection, answers_pings_while_the_owner_accepts_nothing) {
  asio::io_context io;
  run_until_done(io, [&]() -> awaitable<void> {
    auto p = raw_peer(io.get_executor());
    // The peer opens 300 streams with data nobody accepts or reads, then pings.
    Bytes burst;
    for (std::uint32_t i = 0; i < 300; ++i) {
      auto f = frame_bytes({FrameType::data, flag::syn, StreamId{2 * i + 1}, 4}, Bytes{1, 2, 3, 4});
      burst.insert(burst.end(), f.begin(), f.end());
    }
    auto ping = frame_bytes({FrameType::ping, flag::syn, StreamId{0}, 77});
    burst.insert(burst.end(), ping.begin(), ping.end());
    {
      auto done = co_await p.wire->write(burst);
      EXPECT_TRUE(done);
    }
    // The very first frame back must be the ping's answer. The 300 streams have drawn no frame
    // before it, since an acknowledgement waits until the owner accepts a stream and acts on it.
    auto headers = co_await read_headers(*p.wire, 1);
    EXPECT_EQ(headers.size(), 1u);
    if (!headers.empty()) {
      EXPECT_EQ(headers[0], (FrameHeader{FrameType::ping, flag::ack, StreamId{0}, 77}));
    }
    EXPECT_EQ(p.conn->stream_count(), 300u);
    co_await p.conn->close();
  });
}

TEST(YamuxConnection, a_protocol_error_sends_go_away_and_closes_the_transport) {
  asio::io_context io;
  run_until_done(io, [&]() -> awaitable<void> {
    auto p = raw_peer(io.get_executor());
    auto accepted = [&]() -> awaitable<void> {
      auto s = co_await p.conn->accept_stream();
      EXPECT_TRUE(s);
      if (!s) co_return;
      std::array<std::uint8_t, 16> buf{};
      auto r = co_await (*s)->read_some(buf);
      EXPECT_EQ(r.error(), make_error_code(netstack::Error::connection_closed));
    };
    auto peer = [&]() -> awaitable<void> {
      Bytes wire = frame_bytes({FrameType::window_update, flag::syn, StreamId{1}, 0});
      // More data than the 256 KiB window allows.
      auto bad = frame_bytes({FrameType::data, 0, StreamId{1}, kInitialStreamWindow + 1});
      wire.insert(wire.end(), bad.begin(), bad.end());
      {
        auto done = co_await p.wire->write(wire);
        EXPECT_TRUE(done);
      }
      // Ten is more than the connection is expected to send, so the reading goes on until the
      // transport ends. The last header collected is then the last frame sent, which must be the
      // go away.
      auto headers = co_await read_headers(*p.wire, 10);
      EXPECT_FALSE(headers.empty());
      if (!headers.empty()) {
        EXPECT_EQ(headers.back().type, FrameType::go_away);
        EXPECT_EQ(headers.back().length, static_cast<std::uint32_t>(GoAwayCode::protocol_error));
      }
      // Then the transport ends.
      std::uint8_t byte;
      auto r = co_await p.wire->read_some(MutableBytesView(&byte, 1));
      EXPECT_FALSE(r);
    };
    co_await (accepted() && peer());
    EXPECT_TRUE(p.conn->is_closed());
  });
}

}  // namespace
}  // namespace netstack::yamux

// Reading, writing and waiting for readable bytes on TCP, and waiting on
// Noise over TCP: a reader that waits holds no buffer, so the wait must
// never outlast bytes that are already there, in the socket or in the
// session's buffers.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "netstack/core/deadline.h"
#include "netstack/security/noise/noise_session.h"
#include "netstack/transport/tcp/tcp_transport.h"
#include "tests/netstack/test_util.h"

namespace netstack::noise {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using test::run_all;

// Bounds a wait that must end: a hang fails the test instead of stalling it.
constexpr auto kMustEnd = 20s;

class TcpWaitTest : public ::testing::Test {
 protected:
  // A connected loopback pair.
  std::pair<StreamPtr, StreamPtr> tcp_pair() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io), server(io);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    return {netstack::tcp::make_tcp_stream(std::move(client)), netstack::tcp::make_tcp_stream(std::move(server))};
  }

  boost::asio::io_context io;
};

TEST_F(TcpWaitTest, ends_for_bytes_for_the_end_and_with_an_error_once_reset) {
  auto pair = tcp_pair();
  StreamPtr& a = pair.first;
  StreamPtr& b = pair.second;
  bool written = false;
  Result<void> first = netstack::Error::cancelled, at_end = netstack::Error::cancelled;
  Result<std::size_t> after_end = 0;
  Bytes got(8);
  Result<std::size_t> n = 0;
  run_all(
      io,
      [&]() -> awaitable<void> {
        first = co_await with_timeout(kMustEnd, b->wait_readable());
        EXPECT_TRUE(written);
        n = co_await b->read_some(got);
        at_end = co_await with_timeout(kMustEnd, b->wait_readable());
        after_end = co_await b->read_some(got);
      },
      [&]() -> awaitable<void> {
        written = true;
        co_await a->write(as_bytes("abc"));
        co_await a->close_write();
      });
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  ASSERT_TRUE(at_end) << at_end.error().message();
  EXPECT_EQ(after_end.error(), asio::error::eof);

  // A wait in progress ends with an error when the stream is reset.
  auto second = tcp_pair();
  StreamPtr& d = second.second;
  Result<void> reset_wait{};
  run_all(
      io,
      [&]() -> awaitable<void> { reset_wait = co_await with_timeout(kMustEnd, d->wait_readable()); },
      [&]() -> awaitable<void> {
        co_await asio::post(io, asio::use_awaitable);
        d->reset();
      });
  EXPECT_FALSE(reset_wait);
  EXPECT_NE(reset_wait.error(), make_error_code(netstack::Error::timeout));
}

using TcpStreamTest = TcpWaitTest;

// Writes take what the socket accepts at once and wait for the rest; reads
// take bytes already there at once. 8 MiB is more than the socket takes
// while its reader is late, and a long run of ready reads still lets other
// work on the loop run.
TEST_F(TcpStreamTest, what_is_not_taken_at_once_arrives_whole_and_ready_reads_let_others_run) {
  auto pair = tcp_pair();
  StreamPtr& a = pair.first;
  StreamPtr& b = pair.second;
  Bytes sent(8 << 20);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7 + i / 4099);
  Bytes got;
  bool done = false;
  // Reads since the other task last ran, and the longest such run.
  std::size_t reads_in_a_row = 0, longest_run = 0;
  Result<void> wrote{};
  run_all(
      io,
      [&]() -> awaitable<void> {
        wrote = co_await a->write(sent);
        co_await a->close_write();
      },
      [&]() -> awaitable<void> {
        boost::asio::steady_timer late(io, 50ms);
        co_await late.async_wait(asio::use_awaitable);
        Bytes chunk(4096);
        for (;;) {
          auto n = co_await b->read_some(chunk);
          if (!n) {
            EXPECT_EQ(n.error(), asio::error::eof);
            break;
          }
          got.insert(got.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
          longest_run = std::max(longest_run, ++reads_in_a_row);
        }
        done = true;
      },
      [&]() -> awaitable<void> {
        while (!done) {
          reads_in_a_row = 0;
          co_await asio::post(io, asio::use_awaitable);
        }
      });
  ASSERT_TRUE(wrote) << wrote.error().message();
  EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes";
  // The reader meets a megabyte or more waiting (hundreds of reads); it
  // lets the loop run after a few.
  EXPECT_LE(longest_run, 16u);
}

TEST_F(TcpWaitTest, noise_wait_ends_at_once_while_decrypted_or_received_bytes_are_held) {
  auto raw = tcp_pair();
  StreamPtr& raw_a = raw.first;
  StreamPtr& raw_b = raw.second;
  IdentityKey alice = IdentityKey::generate(), bob = IdentityKey::generate();
  Result<SecureStream> out = netstack::Error::cancelled, in = netstack::Error::cancelled;
  // More than one frame in one write: the second frame may wait in the
  // receiver's buffer after the first was read.
  Bytes payload(70'000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 11 + 3);
  Bytes received;
  bool second_sent = false;
  std::vector<bool> waits_ok;
  run_all(
      io,
      [&]() -> awaitable<void> {
        out = co_await secure_outbound(std::move(raw_a), alice, PeerId::from_public_key(bob.public_key()));
        if (!out) co_return;
        co_await out->stream->write(payload);
        // The second message goes only after the receiver has read all of
        // the first, waiting in between with nothing buffered.
        while (received.size() < payload.size()) co_await asio::post(io, asio::use_awaitable);
        second_sent = true;
        co_await out->stream->write(as_bytes("tail"));
      },
      [&]() -> awaitable<void> {
        in = co_await secure_inbound(std::move(raw_b), bob);
        if (!in) co_return;
        // Small reads leave decrypted bytes behind; a wait between them
        // must end at once (nothing more comes until all is read).
        std::uint8_t small[100];
        while (received.size() < payload.size()) {
          waits_ok.push_back(static_cast<bool>(co_await with_timeout(kMustEnd, in->stream->wait_readable())));
          auto n = co_await in->stream->read_some(small);
          if (!n) co_return;
          received.insert(received.end(), small, small + *n);
        }
        const bool tail_wait = static_cast<bool>(co_await with_timeout(kMustEnd, in->stream->wait_readable()));
        waits_ok.push_back(tail_wait && second_sent);
        std::uint8_t tail[16];
        auto n = co_await in->stream->read_some(tail);
        if (n) received.insert(received.end(), tail, tail + *n);
      });
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(in) << in.error().message();
  Bytes expected = payload;
  for (char c : std::string("tail")) expected.push_back(static_cast<std::uint8_t>(c));
  EXPECT_EQ(received, expected);
  ASSERT_FALSE(waits_ok.empty());
  EXPECT_EQ(std::count(waits_ok.begin(), waits_ok.end(), false), 0);
}

}  // namespace
}  // namespace netstack::noise

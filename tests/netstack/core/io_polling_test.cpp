#include "netstack/core/io_polling.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <optional>

namespace netstack {
namespace {

using asio::ip::tcp;

// Each link posts the next, as a chain of wake-ups does.
struct Chain {
  asio::io_context& io;
  std::size_t length;
  std::size_t done = 0;
  void link() {
    if (++done < length) asio::post(io, [this] { link(); });
  }
};

TEST(IoPolling, a_chain_of_handlers_polls_once_every_batch_of_passes) {
  asio::io_context io{1};
  ASSERT_TRUE(poll_io_between_batches(io));
  asio::steady_timer armed(io, std::chrono::hours(1));  // the reactor is made now
  armed.async_wait([](ErrorCode) {});
  Chain chain{io, 6400};
  asio::post(io, [&] { chain.link(); });
  asio::post(io, [&] { armed.cancel(); });
  io.run();
  EXPECT_EQ(chain.done, chain.length);
  const IoPollCounts counts = io_poll_counts(io);
  EXPECT_GE(counts.skipped, chain.length - chain.length / kPassesPerPoll - 2);
  EXPECT_LE(counts.polls, chain.length / kPassesPerPoll + 4);
}

// A socket's bytes and an expired timer are taken while a long chain keeps
// handlers ready all the time, not only once it ends.
TEST(IoPolling, io_and_timers_are_served_while_handlers_keep_coming) {
  asio::io_context io{1};
  ASSERT_TRUE(poll_io_between_batches(io));
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io), server(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  asio::write(client, asio::buffer("ping", 4));

  Chain chain{io, 200000};
  std::optional<std::size_t> read_at, timer_at;
  char buf[4];
  server.async_read_some(asio::buffer(buf), [&](ErrorCode ec, std::size_t) {
    if (!ec) read_at = chain.done;
  });
  asio::steady_timer timer(io, std::chrono::steady_clock::now());
  timer.async_wait([&](ErrorCode ec) {
    if (!ec) timer_at = chain.done;
  });
  asio::post(io, [&] { chain.link(); });
  io.run();
  ASSERT_TRUE(read_at.has_value());
  ASSERT_TRUE(timer_at.has_value());
  EXPECT_LT(*read_at, chain.length);
  EXPECT_LT(*timer_at, chain.length);
}

TEST(IoPolling, an_io_context_that_already_has_its_reactor_keeps_it) {
  asio::io_context io{1};
  asio::steady_timer first(io);  // makes the default reactor
  EXPECT_FALSE(poll_io_between_batches(io));
  EXPECT_EQ(io_poll_counts(io).polls, 0u);
  bool fired = false;
  first.expires_after(std::chrono::milliseconds(1));
  first.async_wait([&](ErrorCode ec) { fired = !ec; });
  io.run();
  EXPECT_TRUE(fired);
}

}  // namespace
}  // namespace netstack

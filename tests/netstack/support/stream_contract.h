// What every netstack::Stream must do, as a table of checks that any stream
// implementation (memory pipe, yamux, QUIC) runs against a connected pair:
//
//   class QuicStreamContract : public ::testing::TestWithParam<test::StreamContractCase> {};
//   TEST_P(QuicStreamContract, holds) {
//     test::run_stream_contract(GetParam(), [](Executor ex) -> awaitable<test::StreamPair> {...});
//   }
//   INSTANTIATE_TEST_SUITE_P(Quic, QuicStreamContract, ::testing::ValuesIn(test::stream_contract_cases()),
//                            test::stream_contract_name);
//
// `a` is the end that opened the stream, `b` the end that accepted it; the
// pair's `owner` keeps whatever carries them (connections, pipes) alive.
#pragma once

#include <array>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "netstack/core/deadline.h"
#include "netstack/core/stream.h"

namespace netstack::test {

// Drives a connected pair of streams through scripted exchanges on a private event loop and
// compares the bytes and error codes seen at each end. run_stream_contract has the factory build
// the pair inside the loop, hands it to one check from stream_contract_cases, then releases the
// pair and keeps the loop turning briefly. Runs share no state, as each has its own context and
// pair, so a check may close, reset or drop either end. Expectations record a failure without
// leaving the coroutine, so a check goes on to its later steps.
struct StreamPair {
  StreamPtr a;
  StreamPtr b;
  std::shared_ptr<void> owner;
};

using StreamPairFactory = std::function<awaitable<StreamPair>(Executor)>;

struct StreamContractCase {
  std::string name;
  std::function<awaitable<void>(StreamPair&)> check;
};

// GoogleTest builds the test's name from this, so each case name must be unique and hold only
// letters, digits and underscores.
inline std::string stream_contract_name(const ::testing::TestParamInfo<StreamContractCase>& info) {
  return info.param.name;
}

// Runs `body` on `io` until it finishes, rethrowing what escaped it. A run
// in which nothing at all can happen for `idle_limit` is a deadlock and fails
// the test (it is no speed limit: a busy run is never cut short).
inline void run_until_done(asio::io_context& io, std::function<awaitable<void>()> body,
                           std::chrono::seconds idle_limit = std::chrono::seconds(10)) {
  bool done = false;
  std::exception_ptr error;
  // The handler runs on normal return and on an exception alike, so `done` ends the loop in both
  // cases. `body` is held by value because the coroutine reaches its captures through that
  // closure.
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    done = true;
    error = e;
  });
  while (!done) {
    // Each call gets the full limit again, so only one unbroken quiet stretch counts. Zero also
    // comes back at once when the context has run out of work, which means the body can no longer
    // be resumed.
    if (io.run_one_for(idle_limit) == 0 && !done) {
      ADD_FAILURE() << "deadlock: nothing ran for " << idle_limit.count() << " s";
      break;
    }
  }
  if (error) std::rethrow_exception(error);
}

namespace contract_detail {

// The multiplier alone repeats every 256 bytes; mixing in i >> 9 makes neighbouring 512-byte
// blocks differ, so swapped or repeated blocks show up. With seed 1, byte 0 is 1 and byte 256 is 1
// again, but byte 512 is 1 ^ 1 = 0.
inline Bytes pattern(std::size_t n, unsigned seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 131 + seed) ^ (i >> 9));
  return out;
}

inline Bytes text(std::string_view s) {
  auto v = as_bytes(s);
  return Bytes(v.begin(), v.end());
}

inline awaitable<Result<Bytes>> read_all(Stream& s) { co_return co_await read_to_end(s, 64 * 1024 * 1024); }

// Takes the bytes by value so the coroutine frame owns them while the write is suspended. EXPECT
// is used because ASSERT's plain `return` does not compile in a coroutine.
inline awaitable<void> write_then_close_write(Stream& s, Bytes data) {
  auto w = co_await s.write(data);
  EXPECT_TRUE(w) << w.error().message();
  auto c = co_await s.close_write();
  EXPECT_TRUE(c) << c.error().message();
}

// Finishes only at the end of the stream, so the far end must close its writing side or this waits
// on.
inline awaitable<void> expect_reads(Stream& s, Bytes expected) {
  auto got = co_await read_all(s);
  EXPECT_TRUE(got) << got.error().message();
  // The failed expectation above does not stop the coroutine, so the result must be tested before
  // it is dereferenced.
  if (got) {
    EXPECT_EQ(got->size(), expected.size());
    // Compared as a bool so that a mismatch does not print up to a megabyte of bytes.
    EXPECT_TRUE(*got == expected) << "bytes differ";
  }
}

}  // namespace contract_detail

inline std::vector<StreamContractCase> stream_contract_cases() {
  using namespace contract_detail;
  using namespace boost::asio::experimental::awaitable_operators;
  std::vector<StreamContractCase> cases;

  cases.push_back({"data_flows_both_ways_in_order", [](StreamPair& p) -> awaitable<void> {
                     const Bytes up = pattern(1024 * 1024 + 7, 1);
                     const Bytes down = pattern(300 * 1024, 2);
                     // All four run concurrently. A write this large may not finish until the far
                     // end drains it, so awaiting them in turn could hang. Different seeds make
                     // bytes from the wrong direction show at once: the first is 1 one way and 2
                     // the other.
                     co_await (write_then_close_write(*p.a, up) && expect_reads(*p.b, up) &&
                               write_then_close_write(*p.b, down) && expect_reads(*p.a, down));
                   }});

  cases.push_back({"half_close_ends_one_direction_only", [](StreamPair& p) -> awaitable<void> {
                     // Awaited with no reader running, so a stream must take a few bytes and the
                     // close without waiting for the far end to read.
                     co_await write_then_close_write(*p.a, text("hi"));
                     co_await expect_reads(*p.b, text("hi"));
                     auto late = co_await p.a->write(text("x"));
                     EXPECT_EQ(late.error(), make_error_code(Error::write_closed));
                     // The other direction still works after the first one ended.
                     co_await write_then_close_write(*p.b, text("ok"));
                     co_await expect_reads(*p.a, text("ok"));
                   }});

  cases.push_back({"close_implies_flush", [](StreamPair& p) -> awaitable<void> {
                     const Bytes data = pattern(700 * 1024, 3);
                     // A named local, since the coroutine uses its captures through the closure,
                     // which has to outlive it.
                     auto writer = [&]() -> awaitable<void> {
                       auto w = co_await p.a->write(data);
                       EXPECT_TRUE(w) << w.error().message();
                       auto c = co_await p.a->close();
                       EXPECT_TRUE(c) << c.error().message();
                       p.a.reset();  // gone at once: what it wrote must still arrive
                     };
                     co_await (writer() && expect_reads(*p.b, data));
                   }});

  cases.push_back({"data_is_readable_after_the_writer_closed", [](StreamPair& p) -> awaitable<void> {
                     const Bytes data = pattern(1000, 4);
                     {
                       auto done = co_await p.a->write(data);
                       EXPECT_TRUE(done);
                     }
                     {
                       auto done = co_await p.a->close();
                       EXPECT_TRUE(done);
                     }
                     p.a.reset();
                     // Let the close travel before the first read.
                     for (int i = 0; i < 50; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                     co_await expect_reads(*p.b, data);
                     std::uint8_t byte;
                     // The end has already been read once; asking again must report eof again,
                     // neither hanging nor giving another error.
                     auto again = co_await p.b->read_some(MutableBytesView(&byte, 1));
                     EXPECT_EQ(again.error(), asio::error::eof);
                   }});

  cases.push_back({"reset_fails_pending_and_later_operations_on_both_ends", [](StreamPair& p) -> awaitable<void> {
                     auto reader = [&]() -> awaitable<void> {
                       std::array<std::uint8_t, 16> buf{};
                       auto r = co_await p.b->read_some(buf);
                       EXPECT_EQ(r.error(), make_error_code(Error::stream_reset));
                       auto w = co_await p.b->write(text("x"));
                       EXPECT_EQ(w.error(), make_error_code(Error::stream_reset));
                     };
                     auto resetter = [&]() -> awaitable<void> {
                       // Yields once so that the reader can get as far as its read, and the reset
                       // then meets a pending operation.
                       co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                       // Resets the stream itself, unlike `p.a.reset()`, which drops the pointer.
                       // The object stays usable for the calls below.
                       p.a->reset();
                       std::array<std::uint8_t, 16> buf{};
                       auto r = co_await p.a->read_some(buf);
                       EXPECT_EQ(r.error(), make_error_code(Error::stream_reset));
                       auto w = co_await p.a->write(text("y"));
                       EXPECT_EQ(w.error(), make_error_code(Error::stream_reset));
                     };
                     co_await (reader() && resetter());
                   }});

  cases.push_back({"reset_drops_unread_data", [](StreamPair& p) -> awaitable<void> {
                     {
                       auto done = co_await p.a->write(pattern(100, 5));
                       EXPECT_TRUE(done);
                     }
                     // Each post goes behind the handlers already queued, giving the 100 bytes
                     // turns of the loop in which to reach `b` before it resets.
                     for (int i = 0; i < 50; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                     p.b->reset();
                     // Has room for all 100 bytes, so data kept across the reset would come back
                     // here as a successful read.
                     std::array<std::uint8_t, 200> buf{};
                     auto r = co_await p.b->read_some(buf);
                     EXPECT_EQ(r.error(), make_error_code(Error::stream_reset));
                   }});

  cases.push_back({"a_deadline_cancels_a_pending_read_and_the_stream_goes_on", [](StreamPair& p) -> awaitable<void> {
                     std::array<std::uint8_t, 16> buf{};
                     // Nothing has been sent, so only the timer can end this read. Were the
                     // cancelled read still registered, it could swallow the start of "late" and
                     // the final comparison would fail.
                     auto first = co_await with_timeout(std::chrono::milliseconds(20), p.b->read_some(buf));
                     EXPECT_EQ(first.error(), make_error_code(Error::timeout));
                     co_await write_then_close_write(*p.a, text("late"));
                     co_await expect_reads(*p.b, text("late"));
                   }});

  return cases;
}

// Builds a pair with `make` and runs one check on a fresh io_context.
inline void run_stream_contract(const StreamContractCase& c, const StreamPairFactory& make) {
  // Declared before the pair so that it outlives the streams that run on it.
  asio::io_context io;
  {
    StreamPair pair;
    run_until_done(io, [&]() -> awaitable<void> {
      pair = co_await make(io.get_executor());
      co_await c.check(pair);
    });
    // Assignment releases the members in declaration order: `a`, `b`, then `owner`. Plain
    // destruction would go the other way and drop the owner while the streams still exist.
    pair = StreamPair{};
  }
  // Let background closes finish before the context goes away.
  io.restart();
  // Returns sooner if no work is left, so 50 ms is the upper bound. Without the restart, a context
  // that had already run dry would return at once and leave the handlers queued by the release
  // unrun.
  io.run_for(std::chrono::milliseconds(50));
}

}  // namespace netstack::test

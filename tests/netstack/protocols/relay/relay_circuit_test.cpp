// Circuits watched against the relay's limits, over an in-memory pipe that
// plays the relay's side.
#include "netstack/protocols/relay/relay_circuit.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "netstack/core/memory_stream.h"
#include "tests/netstack/protocols/request_response/tcp_test_node.h"
#include "tests/netstack/test_util.h"

namespace netstack::relay {
namespace {

using namespace std::chrono_literals;

// Wraps one end of an in-memory pipe in the stream under test and keeps the other end as the
// relay. Each limit report is collected, so a test can check both its kind and that it came once.
class CircuitTest : public ::testing::Test {
 protected:
  // The guard is shared between the stream and the fixture, so a test can run watch_duration() on
  // the same guard that counts the stream's bytes. Its callback captures the fixture, which must
  // outlive it.
  std::unique_ptr<CircuitStream> circuit(std::optional<Limit> limit) {
    auto [mine, theirs] = make_memory_pipe(io.get_executor());
    relay_side = std::move(theirs);
    guard = std::make_shared<CircuitGuard>(io.get_executor(), limit, [this](LimitKind k) { reports.push_back(k); });
    return std::make_unique<CircuitStream>(std::move(mine), guard);
  }

  // Declared first so that it is destroyed last, after the pipe end and the guard that were given
  // its executor.
  boost::asio::io_context io;
  StreamPtr relay_side;
  std::shared_ptr<CircuitGuard> guard;
  std::vector<LimitKind> reports;
};

TEST_F(CircuitTest, write_past_the_data_limit_ends_the_circuit_once) {
  auto c = circuit(Limit{std::nullopt, 10});
  test::run_all(io, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await c->write(Bytes(8, 1)));
    // 8 + 5 = 13 exceeds the limit of 10, so the write fails. The single byte after it would have
    // fitted (8 + 1 = 9), but a circuit that has ended stays ended.
    EXPECT_EQ((co_await c->write(Bytes(5, 1))).error(), Error::circuit_limit_reached);
    EXPECT_EQ((co_await c->write(Bytes(1, 1))).error(), Error::circuit_limit_reached);
    std::uint8_t buf[4];
    EXPECT_EQ((co_await c->read_some(buf)).error(), Error::circuit_limit_reached);
    // The relay side sees the circuit go away rather than a cut-off frame.
    std::uint8_t got[16];
    // Inside this namespace a bare Error is the relay's own type, so the stream's reset error
    // needs the outer name.
    EXPECT_EQ((co_await relay_side->read_some(got)).error(), netstack::Error::stream_reset);
  });
  EXPECT_EQ(reports, std::vector<LimitKind>{LimitKind::data});
}

TEST_F(CircuitTest, relay_cutting_at_the_data_limit_reads_as_the_limit) {
  auto c = circuit(Limit{std::nullopt, 6});
  test::run_all(io, [&]() -> awaitable<void> {
    // Received bytes count too. Reading exactly 6 of 6 still succeeds; it is the reset that
    // follows at the limit that is reported as the data limit instead of a plain reset.
    co_await relay_side->write(Bytes(6, 7));
    std::uint8_t buf[6];
    EXPECT_TRUE(co_await read_exact(*c, buf));
    relay_side->reset();
    EXPECT_EQ((co_await c->read_some(buf)).error(), Error::circuit_limit_reached);
  });
  EXPECT_EQ(reports, std::vector<LimitKind>{LimitKind::data});
}

TEST_F(CircuitTest, time_limit_ends_an_idle_circuit) {
  auto c = circuit(Limit{1s, std::nullopt});
  // The relay side sends nothing, so the read can end only through the watchdog, which has to run
  // beside it.
  test::run_all(
      io, [&]() -> awaitable<void> { co_await guard->watch_duration(); },
      [&]() -> awaitable<void> {
        std::uint8_t buf[4];
        EXPECT_EQ((co_await c->read_some(buf)).error(), Error::circuit_limit_reached);
      });
  EXPECT_EQ(reports, std::vector<LimitKind>{LimitKind::duration});
}

TEST_F(CircuitTest, failures_without_a_limit_pass_through) {
  auto c = circuit(std::nullopt);
  test::run_all(io, [&]() -> awaitable<void> {
    // With no limit there is no duration to wait for. The reset below then keeps its own error and
    // is not reported as a limit.
    co_await guard->watch_duration();  // returns at once
    relay_side->reset();
    std::uint8_t buf[4];
    EXPECT_EQ((co_await c->read_some(buf)).error(), netstack::Error::stream_reset);
  });
  EXPECT_TRUE(reports.empty());
}

TEST_F(CircuitTest, watchdog_ends_with_the_stream) {
  auto c = circuit(Limit{100s, std::nullopt});
  test::run_all(
      io, [&]() -> awaitable<void> { co_await guard->watch_duration(); },
      [&]() -> awaitable<void> {
        // Destroying the stream must release the watchdog long before its 100 seconds are up. The
        // fixture still holds the guard, so it is the stream's end that stops it and not the
        // guard's destruction.
        c.reset();
        co_return;
      });
  EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace netstack::relay

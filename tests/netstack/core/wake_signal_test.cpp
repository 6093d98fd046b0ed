/*
 * Drives a signal that coroutines wait on, and checks which waits end and with what answer. Each
 * test starts its waiters, lets the loop run until they are suspended, then notifies, cancels or
 * lets time pass and runs the loop again. The order matters because a notify reaches only the
 * waits already in progress.
 */
#include "netstack/core/wake_signal.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <optional>
#include <vector>

namespace netstack {
namespace {

using namespace std::chrono_literals;

// Runs the loop until nothing is left to do now, without waiting on timers
// that have not expired.
void settle(asio::io_context& io) {
  // A context that ran out of work is stopped, and poll would then return 0 at once without
  // running anything.
  io.restart();
  while (io.poll() > 0) {
  }
}

TEST(WakeSignal, wakes_the_coroutines_waiting_now_and_forgets_a_notify_nobody_waits_for) {
  asio::io_context io;
  WakeSignal signal(io.get_executor());
  signal.notify();  // nobody waits: forgotten

  // Three states: empty while the wait is still suspended, true after a notify, false when the
  // wait ended otherwise.
  std::vector<std::optional<bool>> woken(3);
  // The lambda is named because its coroutines reach the captures through it, so it must outlive
  // them. The index is a parameter and is copied into each coroutine.
  auto waiter = [&](std::size_t i) -> awaitable<void> { woken[i] = co_await signal.wait(); };
  for (std::size_t i = 0; i < woken.size(); ++i) asio::co_spawn(io, waiter(i), asio::detached);
  settle(io);
  for (const auto& w : woken) EXPECT_FALSE(w.has_value()) << "woken by the notify that came before the wait";

  signal.notify();
  settle(io);
  for (const auto& w : woken) EXPECT_EQ(w, std::optional<bool>(true));
}

TEST(WakeSignal, a_waiter_cancelled_by_its_owner_answers_false_and_leaves_the_others_waiting) {
  asio::io_context io;
  WakeSignal signal(io.get_executor());
  asio::cancellation_signal cancel;
  std::optional<bool> cancelled_one, other;
  // The slot is bound to this coroutine alone; the second one is spawned without it, so the emit
  // cannot reach it.
  asio::co_spawn(io, [&]() -> awaitable<void> { cancelled_one = co_await signal.wait(); },
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::co_spawn(io, [&]() -> awaitable<void> { other = co_await signal.wait(); }, asio::detached);
  settle(io);

  cancel.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_EQ(cancelled_one, std::optional<bool>(false));
  EXPECT_FALSE(other.has_value());

  signal.notify();
  settle(io);
  EXPECT_EQ(other, std::optional<bool>(true));
}

TEST(WakeSignal, wait_for_tells_a_notify_from_a_quiet_spell) {
  struct Case {
    const char* name;
    bool notify;
    bool expected;
  };
  for (const Case& c : {Case{"notified", true, true}, Case{"quiet", false, false}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    WakeSignal signal(io.get_executor());
    std::optional<bool> woken;
    asio::co_spawn(io, [&]() -> awaitable<void> { woken = co_await signal.wait_for(20ms); }, asio::detached);
    settle(io);
    if (c.notify) signal.notify();
    io.restart();
    // Two seconds is only an upper bound, since run_for returns once no work is left.
    io.run_for(2s);
    EXPECT_EQ(woken, std::optional<bool>(c.expected));

    // The quiet spell does not stay armed for the next plain wait.
    std::optional<bool> next;
    asio::co_spawn(io, [&]() -> awaitable<void> { next = co_await signal.wait(); }, asio::detached);
    io.restart();
    // Three times the 20 ms used above, so a timer left over from wait_for would fire within this
    // window and end the plain wait.
    io.run_for(60ms);
    EXPECT_FALSE(next.has_value());
    signal.notify();
    settle(io);
    EXPECT_EQ(next, std::optional<bool>(true));
  }
}

}  // namespace
}  // namespace netstack

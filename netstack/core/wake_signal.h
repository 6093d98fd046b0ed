// A wake-up for coroutines on one single-threaded executor (or strand).
//
// notify() wakes every coroutine waiting at that moment and is forgotten
// when none waits: a waiter looks at its condition before each wait(), and
// nothing can change between that look and the wait on such an executor.
// Waiters park on a timer that never expires; notify() cancels the wait, so
// a wake-up is one handler through the executor (a channel's receive takes
// two: its completion, then the coroutine's resumption).
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "netstack/core/asio.h"
#include "netstack/core/deadline.h"

namespace netstack {

class WakeSignal {
 public:
  explicit WakeSignal(const Executor& ex) : timer_(ex, Timer::time_point::max()) {}

  void notify() { timer_.cancel(); }

  // Returns once notified; false when the waiting coroutine itself was
  // cancelled (a deadline, a shutdown).
  awaitable<bool> wait() {
    co_await timer_.async_wait(use_nothrow);
    co_return (co_await asio::this_coro::cancellation_state).cancelled() == asio::cancellation_type::none;
  }

  // Returns once notified (true; also when the waiting coroutine was
  // cancelled) or once `quiet` has passed without a notification (false). For one waiter at a time: it moves the expiry
  // every other waiter shares.
  awaitable<bool> wait_for(Duration quiet) {
    timer_.expires_after(quiet);
    auto [ec] = co_await timer_.async_wait(use_nothrow);
    timer_.expires_at(Timer::time_point::max());
    co_return static_cast<bool>(ec);
  }

 private:
  using Timer = asio::steady_timer;
  Timer timer_;
};

}  // namespace netstack

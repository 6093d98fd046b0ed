// The one way netstack puts a deadline on a network wait: run the operation
// with a timer beside it; when the timer expires first the operation is
// cancelled (terminal) and its result dropped.
//
//   auto r = co_await with_timeout(std::chrono::seconds(10), upgrade(std::move(socket)));
//
// The operation must honour cancellation of its awaiting coroutine (asio
// sockets, timers and channels do); on time-out it is cancelled and its
// result dropped, and the caller gets Error::timeout. The caller resumes only
// once the operation has ended, so the operation may use the caller's locals.
// A cancellation of the caller is passed on to the operation.
#pragma once

#include <chrono>
#include <optional>

#include "netstack/core/asio.h"
#include "netstack/core/error.h"

namespace netstack {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// Runs `op` on the caller's executor until it ends or `timeout` passes.
// True when it ended first; false when it was cancelled for the time-out
// (or ended by an exception after being cancelled). Any other exception of
// the operation is rethrown.
awaitable<bool> run_with_deadline(Duration timeout, awaitable<void> op);

namespace detail {
template <class T>
awaitable<void> store_result(awaitable<Result<T>> op, std::optional<Result<T>>& out) {
  out.emplace(co_await std::move(op));
}
}  // namespace detail

template <class T>
awaitable<Result<T>> with_timeout(Duration timeout, awaitable<Result<T>> op) {
  std::optional<Result<T>> result;
  if (!co_await run_with_deadline(timeout, detail::store_result(std::move(op), result)) || !result) {
    co_return Error::timeout;
  }
  co_return std::move(*result);
}

}  // namespace netstack

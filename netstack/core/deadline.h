// The one way netstack puts a deadline on a network wait: race the operation
// against a timer; whichever finishes first wins and the other is cancelled.
//
//   auto r = co_await with_timeout(std::chrono::seconds(10), upgrade(std::move(socket)));
//
// The operation must honour cancellation of its awaiting coroutine (asio
// sockets, timers and channels do); on time-out it is cancelled and its
// result dropped, and the caller gets Error::timeout.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <variant>

#include "netstack/core/asio.h"
#include "netstack/core/error.h"

namespace netstack {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

template <class T>
awaitable<Result<T>> with_timeout(Duration timeout, awaitable<Result<T>> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto winner = co_await (std::move(op) || timer.async_wait(use_nothrow));
  if (winner.index() == 0) co_return std::move(std::get<0>(winner));
  co_return Error::timeout;
}

}  // namespace netstack

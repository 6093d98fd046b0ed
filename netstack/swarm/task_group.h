// Tasks that share a lifetime: spawned detached on one executor, each with
// a cancellation slot, so that shutdown can cancel all and wait for them.
// Exceptions escaping a task are logged with its name.
//
// A task may be spawned with a deadline: once it passes, the group cancels
// the task's current wait (terminal), as shutdown would. One timer serves
// every deadline of the group, so a deadline costs no timer, coroutine or
// allocation of its own; the task awaits its work through
// within_task_deadline(), which turns the cancellation into Error::timeout:
//
//   group.spawn(run(...), "name", timeout);
//   ...inside run: auto r = co_await within_task_deadline(work());
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <string_view>

#include "netstack/core/asio.h"
#include "netstack/core/deadline.h"
#include "netstack/core/error.h"

namespace netstack {

class TaskGroup {
 public:
  explicit TaskGroup(Executor ex);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // `name` must outlive the task (a literal).
  void spawn(awaitable<void> task, const char* name);
  // The same, and the task's wait is cancelled once `timeout` has passed
  // (never when the deadline would lie beyond the clock's end).
  void spawn(awaitable<void> task, const char* name, Duration timeout);
  // Cancels every task (terminal cancellation of its current wait).
  void cancel_all();
  // Waits until no task is left.
  awaitable<void> join();
  std::size_t size() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Awaits `op` inside a task of a TaskGroup. When the task is cancelled
// meanwhile (its deadline passed, or the group is shutting down) the result
// is dropped and Error::timeout answered, and the task's cancellation is
// cleared, so that it can go on to report it. Any other exception of `op`
// is rethrown.
template <class T>
awaitable<Result<T>> within_task_deadline(awaitable<Result<T>> op) {
  std::optional<Result<T>> result;
  std::exception_ptr failure;
  try {
    result.emplace(co_await std::move(op));
  } catch (...) {
    failure = std::current_exception();
  }
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    co_await asio::this_coro::reset_cancellation_state();
    co_return Error::timeout;
  }
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*result);
}

}  // namespace netstack

// Tasks that share a lifetime: spawned detached on one executor, each with
// a cancellation slot, so that shutdown can cancel all and wait for them.
// Exceptions escaping a task are logged with its name.
#pragma once

#include <boost/asio/cancellation_signal.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <string_view>

#include "netstack/core/asio.h"

namespace netstack {

class TaskGroup {
 public:
  explicit TaskGroup(Executor ex);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // `name` must outlive the task (a literal).
  void spawn(awaitable<void> task, const char* name);
  // Cancels every task (terminal cancellation of its current wait).
  void cancel_all();
  // Waits until no task is left.
  awaitable<void> join();
  std::size_t size() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace netstack

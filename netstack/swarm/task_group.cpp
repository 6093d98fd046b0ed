#include "netstack/swarm/task_group.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>

#include "netstack/core/log.h"

namespace netstack {

struct TaskGroup::State {
  explicit State(Executor e) : ex(std::move(e)) {}
  Executor ex;
  std::list<asio::cancellation_signal> signals;
};

TaskGroup::TaskGroup(Executor ex) : state_(std::make_shared<State>(std::move(ex))) {}

TaskGroup::~TaskGroup() { cancel_all(); }

void TaskGroup::spawn(awaitable<void> task, const char* name) {
  auto state = state_;
  auto it = state->signals.emplace(state->signals.end());
  asio::co_spawn(state->ex, std::move(task),
                 asio::bind_cancellation_slot(it->slot(), [state, it, name](std::exception_ptr e) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const boost::system::system_error& ex) {
                       // Cancelled at shutdown: not a fault.
                       if (ex.code() != asio::error::operation_aborted) {
                         NETSTACK_ERROR("netstack::swarm", "task {} ended with an exception: {}", name, ex.what());
                       }
                     } catch (const std::exception& ex) {
                       NETSTACK_ERROR("netstack::swarm", "task {} ended with an exception: {}", name, ex.what());
                     } catch (...) {
                       NETSTACK_ERROR("netstack::swarm", "task {} ended with an exception", name);
                     }
                   }
                   state->signals.erase(it);
                 }));
}

void TaskGroup::cancel_all() {
  for (auto& s : state_->signals) s.emit(asio::cancellation_type::terminal);
}

awaitable<void> TaskGroup::join() {
  auto state = state_;
  asio::steady_timer timer(state->ex);
  while (!state->signals.empty()) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(use_nothrow);
  }
}

std::size_t TaskGroup::size() const { return state_->signals.size(); }

}  // namespace netstack

#include "netstack/swarm/connection_schedule.h"

#include "netstack/swarm/swarm.h"

namespace netstack {

struct ConnectionSchedule::State {
  std::function<void(ConnectionId)> fire;
  std::map<ConnectionId, Clock::time_point> due_of;
  std::set<std::pair<Clock::time_point, ConnectionId>> order;
  std::unique_ptr<asio::steady_timer> timer;
  bool running = false;

  void erase(ConnectionId id) {
    auto it = due_of.find(id);
    if (it == due_of.end()) return;
    order.erase({it->second, id});
    due_of.erase(it);
  }
};

ConnectionSchedule::ConnectionSchedule(std::function<void(ConnectionId)> fire) : state_(std::make_shared<State>()) {
  state_->fire = std::move(fire);
}

ConnectionSchedule::~ConnectionSchedule() {
  // The task may outlive the owner by one wake-up; it finds nothing to call.
  state_->fire = nullptr;
  state_->due_of.clear();
  state_->order.clear();
  if (state_->timer) state_->timer->cancel();
}

void ConnectionSchedule::at(Swarm& swarm, ConnectionId id, Clock::time_point when) {
  auto& st = *state_;
  st.erase(id);
  st.due_of.emplace(id, when);
  st.order.emplace(when, id);
  if (!st.timer) st.timer = std::make_unique<asio::steady_timer>(swarm.get_executor());
  if (!st.running) {
    st.running = true;
    swarm.spawn(run(state_), "connection schedule");
  } else if (st.order.begin()->second == id) {
    // Earlier than what the task waits for: it looks again.
    st.timer->cancel();
  }
}

void ConnectionSchedule::erase(ConnectionId id) {
  state_->erase(id);
  // Nothing left to wait for: the task ends now, not at the old time.
  if (state_->order.empty() && state_->running) state_->timer->cancel();
}

std::size_t ConnectionSchedule::size() const { return state_->due_of.size(); }

awaitable<void> ConnectionSchedule::run(std::shared_ptr<State> st) {
  while (!st->order.empty() && st->fire) {
    st->timer->expires_at(st->order.begin()->first);
    co_await st->timer->async_wait(use_nothrow);
    // Cancelled from outside (the swarm shuts down): the task ends.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) break;
    const auto now = Clock::now();
    while (!st->order.empty() && st->order.begin()->first <= now && st->fire) {
      const ConnectionId id = st->order.begin()->second;
      st->erase(id);
      st->fire(id);
    }
  }
  st->running = false;
}

}  // namespace netstack

#include "netstack/swarm/task_group.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>

#include <vector>

#include "netstack/core/log.h"

namespace netstack {

namespace {

// Now plus `timeout`, or the far end of the clock when that is beyond it.
Clock::time_point deadline_after(Duration timeout) {
  const auto now = Clock::now();
  if (timeout >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + timeout;
}

struct Entry {
  asio::cancellation_signal signal;
  Clock::time_point deadline = Clock::time_point::max();
  bool expired = false;  // its deadline's cancellation was sent
};
// Tasks in the order of their deadlines.
using Lane = std::list<Entry>;
// Entries of ended tasks kept for the next ones, at most this many.
constexpr std::size_t kSpareEntries = 64;

}  // namespace

struct TaskGroup::State {
  explicit State(Executor e) : ex(std::move(e)), timer(ex) {}
  Executor ex;
  Lane plain;               // tasks without a deadline
  Lane spare;               // entries of ended tasks, for the next tasks
  std::list<Lane> lanes;    // tasks with one; never an empty lane but while sweeping
  asio::steady_timer timer;
  Clock::time_point armed = Clock::time_point::max();  // when the timer fires; max: idle
  // While cancellations are sent, ended tasks leave their entries here, so
  // that the entries being walked stay.
  int walking = 0;
  std::vector<std::pair<std::list<Lane>::iterator, Lane::iterator>> ended;
  std::vector<Lane::iterator> ended_plain;

  // Deadlines of one timeout come in order: a task joins the first lane it
  // keeps in order, so there are about as many lanes as timeouts in use.
  std::pair<std::list<Lane>::iterator, Lane::iterator> enter(Clock::time_point deadline) {
    auto lane = lanes.begin();
    while (lane != lanes.end() && (lane->empty() || lane->back().deadline > deadline)) ++lane;
    if (lane == lanes.end()) lane = lanes.emplace(lanes.end());
    auto entry = take_entry(*lane);
    entry->deadline = deadline;
    return {lane, entry};
  }

  // A new entry at the end of `list`: a spare one when there is one.
  Lane::iterator take_entry(Lane& list) {
    if (spare.empty()) return list.emplace(list.end());
    list.splice(list.end(), spare, spare.begin());
    return std::prev(list.end());
  }

  // Keeps the entry of an ended task (its signal no longer bound to it) for
  // a later task, or lets it go.
  void drop_entry(Lane& list, Lane::iterator entry) {
    if (spare.size() >= kSpareEntries) {
      list.erase(entry);
      return;
    }
    entry->deadline = Clock::time_point::max();
    entry->expired = false;
    spare.splice(spare.end(), list, entry);
  }

  void leave(std::list<Lane>::iterator lane, Lane::iterator entry) {
    if (walking > 0) {
      ended.emplace_back(lane, entry);
      return;
    }
    drop_entry(*lane, entry);
    if (lane->empty()) lanes.erase(lane);
  }

  void leave_plain(Lane::iterator entry) {
    if (walking > 0) {
      ended_plain.push_back(entry);
      return;
    }
    drop_entry(plain, entry);
  }

  void start_walk() { ++walking; }
  void finish_walk() {
    if (--walking > 0) return;
    for (auto e : ended_plain) drop_entry(plain, e);
    ended_plain.clear();
    for (auto [lane, entry] : ended) drop_entry(*lane, entry);
    ended.clear();
    for (auto lane = lanes.begin(); lane != lanes.end();) lane = lane->empty() ? lanes.erase(lane) : std::next(lane);
  }

  static void arm(const std::shared_ptr<State>& self, Clock::time_point at) {
    if (at >= self->armed) return;
    self->armed = at;
    self->timer.expires_at(at);
    self->timer.async_wait([self, at](ErrorCode ec) {
      if (ec || self->armed != at) return;
      self->armed = Clock::time_point::max();
      sweep(self);
    });
  }

  // Cancels the tasks whose deadline passed; sets the timer for the next.
  static void sweep(const std::shared_ptr<State>& self) {
    const auto now = Clock::now();
    self->start_walk();
    for (auto& lane : self->lanes) {
      for (auto& e : lane) {
        if (e.deadline > now) break;
        if (e.expired) continue;
        e.expired = true;
        e.signal.emit(asio::cancellation_type::terminal);
      }
    }
    self->finish_walk();
    auto next = Clock::time_point::max();
    for (const auto& lane : self->lanes) {
      for (const auto& e : lane) {
        if (e.expired) continue;
        next = std::min(next, e.deadline);
        break;
      }
    }
    if (next != Clock::time_point::max()) arm(self, next);
  }
};

namespace {

// What a task's end does: logs an escaped exception, then `leave`.
template <class Leave>
auto on_task_end(const char* name, Leave leave) {
  return [name, leave = std::move(leave)](std::exception_ptr e) {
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
    leave();
  };
}

}  // namespace

TaskGroup::TaskGroup(Executor ex) : state_(std::make_shared<State>(std::move(ex))) {}

TaskGroup::~TaskGroup() { cancel_all(); }

void TaskGroup::spawn(awaitable<void> task, const char* name) {
  auto state = state_;
  auto it = state->take_entry(state->plain);
  asio::co_spawn(state->ex, std::move(task),
                 asio::bind_cancellation_slot(it->signal.slot(),
                                              on_task_end(name, [state, it] { state->leave_plain(it); })));
}

void TaskGroup::spawn(awaitable<void> task, const char* name, Duration timeout) {
  const auto deadline = deadline_after(timeout);
  if (deadline == Clock::time_point::max()) {
    spawn(std::move(task), name);
    return;
  }
  auto state = state_;
  auto [lane, it] = state->enter(deadline);
  State::arm(state, deadline);
  asio::co_spawn(state->ex, std::move(task),
                 asio::bind_cancellation_slot(it->signal.slot(), on_task_end(name, [state, lane = lane, it = it] {
                                                state->leave(lane, it);
                                              })));
}

void TaskGroup::cancel_all() {
  auto& s = *state_;
  s.start_walk();
  for (auto& e : s.plain) e.signal.emit(asio::cancellation_type::terminal);
  for (auto& lane : s.lanes) {
    for (auto& e : lane) e.signal.emit(asio::cancellation_type::terminal);
  }
  s.finish_walk();
  // Nothing is left for the timer: it must not keep the executor's loop
  // running until a deadline long gone by.
  s.armed = Clock::time_point::max();
  s.timer.cancel();
}

awaitable<void> TaskGroup::join() {
  auto state = state_;
  asio::steady_timer timer(state->ex);
  while (state->plain.size() + state->lanes.size() > 0) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(use_nothrow);
  }
}

std::size_t TaskGroup::size() const {
  std::size_t n = state_->plain.size();
  for (const auto& lane : state_->lanes) n += lane.size();
  return n;
}

}  // namespace netstack

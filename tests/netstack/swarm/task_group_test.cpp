#include "netstack/swarm/task_group.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <map>
#include <string>
#include <vector>

namespace netstack {
namespace {

using namespace std::chrono_literals;

// What a task saw: its result and when it ended, after the test's start.
struct Ended {
  bool timed_out = false;
  Duration after{};
};

// Waits `wait` (forever when zero), then answers 1.
awaitable<Result<int>> work(Duration wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(wait == Duration::zero() ? std::chrono::hours(1) : wait);
  auto [ec] = co_await timer.async_wait(use_nothrow);
  if (ec) co_return Error::cancelled;
  co_return 1;
}

// A task with a deadline: its work, then a wait of its own afterwards (a
// task whose deadline passed goes on).
awaitable<void> task(Duration wait, Clock::time_point start, Ended& out) {
  auto r = co_await within_task_deadline(work(wait));
  out.timed_out = !r && r.error() == Error::timeout;
  asio::steady_timer after(co_await asio::this_coro::executor);
  after.expires_after(1ms);
  co_await after.async_wait(use_nothrow);
  out.after = Clock::now() - start;
}

struct Spawned {
  const char* name;
  Duration timeout;  // Duration::max(): no deadline
  Duration wait;     // zero: forever
  bool times_out;
};

// Spawns `tasks` and runs them to their ends: each that waits is cancelled
// at its own deadline and not before, the others end as their work does.
void expect_own_deadlines(asio::io_context& io, TaskGroup& group, const std::vector<Spawned>& tasks) {
  std::map<std::string, Ended> ended;
  const auto start = Clock::now();
  for (const auto& t : tasks) {
    group.spawn(task(t.wait, start, ended[t.name]), "test", t.timeout);
  }
  EXPECT_EQ(group.size(), tasks.size());
  io.restart();
  io.run_for(2s);
  EXPECT_EQ(group.size(), 0u);
  for (const auto& t : tasks) {
    SCOPED_TRACE(t.name);
    const auto& e = ended[t.name];
    EXPECT_EQ(e.timed_out, t.times_out);
    if (t.times_out) {
      EXPECT_GE(e.after, t.timeout);
      EXPECT_LT(e.after, t.timeout + 300ms);
    } else {
      EXPECT_GE(e.after, t.wait);
    }
  }
}

// Two timeouts interleaved (two lanes), a task that ends first, and one
// whose deadline is beyond the clock.
const std::vector<Spawned> kMixedTasks = {
    {"long, ends first", 400ms, 20ms, false},  {"short, waits", 60ms, Duration::zero(), true},
    {"long, waits", 400ms, Duration::zero(), true}, {"short, ends first", 60ms, 10ms, false},
    {"short, waits too", 60ms, Duration::zero(), true},
    {"no deadline", Duration::max(), 150ms, false},
};

TEST(TaskGroupDeadline, each_task_is_cancelled_at_its_own_deadline_and_only_then) {
  asio::io_context io;
  TaskGroup group(io.get_executor());
  expect_own_deadlines(io, group, kMixedTasks);
}

TEST(TaskGroupDeadline, tasks_after_ended_ones_keep_their_own_deadlines) {
  // The second round takes over what the first round's tasks, cancelled or
  // not, left behind.
  asio::io_context io;
  TaskGroup group(io.get_executor());
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    expect_own_deadlines(io, group, kMixedTasks);
  }
}

TEST(TaskGroupDeadline, cancel_all_reaches_tasks_with_and_without_deadlines_and_disarms_the_timer) {
  asio::io_context io;
  TaskGroup group(io.get_executor());
  Ended with, without;
  const auto start = Clock::now();
  group.spawn(task(Duration::zero(), start, with), "test", 1h);
  group.spawn(task(Duration::zero(), start, without), "test");
  io.run_for(20ms);
  group.cancel_all();
  // The loop ends once the tasks have: the hour-long deadline leaves no
  // timer behind.
  const auto before = Clock::now();
  io.run_for(5s);
  EXPECT_LT(Clock::now() - before, 1s);
  EXPECT_EQ(group.size(), 0u);
  EXPECT_TRUE(with.timed_out);
  EXPECT_TRUE(without.timed_out);
  EXPECT_LT(with.after, 500ms);
}

TEST(TaskGroupDeadline, a_task_that_ends_at_once_leaves_no_trace) {
  asio::io_context io;
  TaskGroup group(io.get_executor());
  int ran = 0;
  for (int i = 0; i < 100; ++i) {
    group.spawn([](int& n) -> awaitable<void> {
      ++n;
      co_return;
    }(ran), "test", 1h);
  }
  io.run_for(50ms);
  EXPECT_EQ(ran, 100);
  EXPECT_EQ(group.size(), 0u);
}

}  // namespace
}  // namespace netstack

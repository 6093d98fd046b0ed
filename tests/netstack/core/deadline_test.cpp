/*
 * Checks that with_timeout() resumes its caller after the operation has ended, whether by an
 * answer, the deadline, the caller's cancellation or an exception. A table pairs an operation with
 * a timeout and the expected outcome, and each case runs on the bare io_context and on a strand.
 * The operation records its progress in a Probe that the test reads afterwards. The test drives
 * the io_context by hand, so it can cancel at a known point and then see that no work is left.
 */
#include "netstack/core/deadline.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <ostream>
#include <stdexcept>

namespace netstack {
namespace {

using namespace std::chrono_literals;

enum class Op {
  at_once,          // answers without waiting
  after_wait,       // answers after a short wait
  forever,          // waits until cancelled, then answers Error::cancelled
  forever_throwing, // waits until cancelled, then throws
  ignores_cancel,   // a wait nothing can cancel, then answers
  throws,           // throws without being cancelled
  nested,           // waits forever under a deadline of its own (an hour)
};

enum class Outcome { value, timed_out, cancelled, exception };

struct DeadlineCase {
  const char* name;
  Op op;
  Duration timeout;
  bool cancel_caller;  // the caller's own cancellation fires once the op waits
  Outcome outcome;
  bool op_sees_cancel;
};

// GoogleTest finds this by argument lookup and shows the case's name instead of its raw bytes.
void PrintTo(const DeadlineCase& c, std::ostream* os) { *os << c.name; }

// What the operation went through.
struct Probe {
  bool started = false;
  bool saw_cancel = false;
  bool ended = false;
};

// The coroutine does not start until it is awaited, so `started` tells that it really ran. It
// holds `probe` by reference, which must outlive it.
awaitable<Result<int>> operation(Op op, Probe& probe) {
  probe.started = true;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  Result<int> answer = 7;
  switch (op) {
    case Op::at_once:
      break;
    case Op::after_wait:
      // Even a wait of zero goes through the io_context, so the operation suspends once before it
      // answers.
      timer.expires_after(0ms);
      co_await timer.async_wait(use_nothrow);
      break;
    case Op::forever: {
      timer.expires_after(1h);
      auto [ec] = co_await timer.async_wait(use_nothrow);
      probe.saw_cancel = ec == asio::error::operation_aborted;
      answer = Error::cancelled;
      break;
    }
    case Op::forever_throwing:
      timer.expires_after(1h);
      try {
        // use_awaitable turns the aborted wait into a system_error, where the case above gets an
        // error code.
        co_await timer.async_wait(asio::use_awaitable);
      } catch (const boost::system::system_error&) {
        probe.saw_cancel = true;
        probe.ended = true;
        throw;
      }
      break;
    case Op::ignores_cancel: {
      timer.expires_after(20ms);
      // The empty slot hides the coroutine's own cancellation from the timer. The 1 ms deadline
      // passes, the wait still takes its 20 ms, and the answer 7 arrives too late to count.
      auto [ec] = co_await timer.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), use_nothrow_awaitable));
      probe.saw_cancel = ec == asio::error::operation_aborted;
      break;
    }
    case Op::throws:
      probe.ended = true;
      throw std::runtime_error("broken");
    case Op::nested:
      // The inner call shares the probe, so `saw_cancel` shows whether an outer cancellation got
      // through the inner deadline to the wait.
      answer = co_await with_timeout(1h, operation(Op::forever, probe));
      break;
  }
  probe.ended = true;
  co_return answer;
}

class Deadline : public ::testing::TestWithParam<DeadlineCase> {};

// The caller resumes only after the operation ended, and nothing of the race
// (timer, operation) is left pending afterwards.
TEST_P(Deadline, ends_the_operation_before_the_caller_resumes) {
  const DeadlineCase c = GetParam();
  asio::io_context io;
  for (const bool on_strand : {false, true}) {
    SCOPED_TRACE(on_strand ? "on a strand" : "on the io_context");
    const Executor ex = on_strand ? Executor(asio::make_strand(io)) : Executor(io.get_executor());
    Probe probe;
    std::optional<Outcome> outcome;
    bool ended_first = false;
    asio::cancellation_signal cancel;
    bool done = false;
    asio::co_spawn(
        ex,
        [&]() -> awaitable<void> {
          try {
            auto r = co_await with_timeout(c.timeout, operation(c.op, probe));
            // Copied right on resumption: read later, `ended` could be true although the caller
            // had resumed too early.
            ended_first = probe.ended;
            if (r) {
              EXPECT_EQ(*r, 7);
              outcome = Outcome::value;
            } else if (r.error() == Error::timeout) {
              outcome = Outcome::timed_out;
            } else {
              EXPECT_EQ(r.error(), Error::cancelled);
              outcome = Outcome::cancelled;
            }
          } catch (const std::runtime_error&) {
            ended_first = probe.ended;
            outcome = Outcome::exception;
          }
        },
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
          EXPECT_FALSE(e);
          done = true;
        }));
    if (c.cancel_caller) {
      while (!probe.started) io.run_one();
      // `started` is set before the operation waits, and a nested one has further to go. poll()
      // runs what is ready and does not sit out the hour-long timers.
      io.poll();  // let the operation reach its wait
      cancel.emit(asio::cancellation_type::terminal);
    }
    while (!done) io.run_one();
    // Runs the handlers that are still ready, such as that of a cancelled timer, before looking
    // for leftovers.
    while (io.poll() > 0) {
    }
    // An io_context stops once it has no outstanding work; a forgotten one-hour timer would keep
    // it from stopping.
    EXPECT_TRUE(io.stopped()) << "a timer or the operation is still pending";
    // Without this, run_one() would return at once in the second pass and the loop waiting for
    // `done` would never end.
    io.restart();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, c.outcome);
    EXPECT_TRUE(ended_first);
    EXPECT_EQ(probe.saw_cancel, c.op_sees_cancel);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Deadline,
    ::testing::Values(
        DeadlineCase{"answers_at_once", Op::at_once, 1h, false, Outcome::value, false},
        DeadlineCase{"answers_before_the_deadline", Op::after_wait, 1h, false, Outcome::value, false},
        DeadlineCase{"waits_past_the_deadline", Op::forever, 1ms, false, Outcome::timed_out, true},
        DeadlineCase{"answer_after_the_deadline_is_dropped", Op::ignores_cancel, 1ms, false, Outcome::timed_out,
                     false},
        DeadlineCase{"caller_cancelled", Op::forever, 1h, true, Outcome::cancelled, true},
        DeadlineCase{"caller_cancelled_through_a_nested_deadline", Op::nested, 1h, true, Outcome::cancelled, true},
        DeadlineCase{"outer_deadline_cancels_a_nested_one", Op::nested, 1ms, false, Outcome::timed_out, true},
        DeadlineCase{"throw_after_the_deadline_is_a_time_out", Op::forever_throwing, 1ms, false,
                     Outcome::timed_out, true},
        DeadlineCase{"exception_reaches_the_caller", Op::throws, 1h, false, Outcome::exception, false}),
    [](const ::testing::TestParamInfo<DeadlineCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace netstack

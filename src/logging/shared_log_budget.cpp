/*
 * Counts lines in windows that open with the first line after the previous one ended. admit() and
 * flush() both close an expired window under the mutex, so whichever runs first takes its count.
 */
#include "src/logging/shared_log_budget.h"

namespace ostrel::logging {

std::uint64_t SharedLogBudget::end_window_if_over(SteadyTime now) {
  if (!window_start_ || now - *window_start_ < options_.interval) return 0;
  const std::uint64_t left_out = left_out_;
  window_start_.reset();
  written_ = 0;
  left_out_ = 0;
  return left_out;
}

SharedLogBudget::Decision SharedLogBudget::admit() {
  const SteadyTime now = options_.clock();
  std::lock_guard lock(mutex_);
  Decision decision;
  // With 3 lines per window, 5 calls leave out 2; the first call after the interval reports those
  // 2.
  decision.left_out_before = end_window_if_over(now);
  if (!window_start_) window_start_ = now;
  if (written_ < options_.lines) {
    ++written_;
    decision.write = true;
  } else {
    ++left_out_;
  }
  return decision;
}

std::optional<std::uint64_t> SharedLogBudget::flush() {
  const SteadyTime now = options_.clock();
  std::lock_guard lock(mutex_);
  const std::uint64_t left_out = end_window_if_over(now);
  if (left_out == 0) return std::nullopt;
  return left_out;
}

}  // namespace ostrel::logging

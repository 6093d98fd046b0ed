// One allowance of lines for a whole class of causes, however many peers
// stand behind them: within each window of `interval`, the first `lines`
// lines are written and the rest are counted. Once a window with lines left
// out has ended, its count is taken once, by the next line or by flush(),
// and written as one line of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace ostrel::logging {

class SharedLogBudget {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  struct Options {
    std::chrono::steady_clock::duration interval = std::chrono::minutes(1);
    std::size_t lines = 3;  // written per window
    std::function<SteadyTime()> clock = [] { return std::chrono::steady_clock::now(); };
  };

  struct Decision {
    bool write = false;
    // Lines left out in the window that ended before this one, to be
    // reported before this line; 0 when there is nothing to report.
    std::uint64_t left_out_before = 0;
  };

  SharedLogBudget() : SharedLogBudget(Options{}) {}
  explicit SharedLogBudget(Options options) : options_(std::move(options)) {}

  // Counts one line. Thread-safe.
  Decision admit();
  // The count of a window that has ended with lines left out, once; nothing
  // otherwise. Thread-safe.
  std::optional<std::uint64_t> flush();

  std::chrono::steady_clock::duration interval() const { return options_.interval; }

 private:
  // Ends the current window when its time is over; answers its count.
  std::uint64_t end_window_if_over(SteadyTime now);

  Options options_;
  std::mutex mutex_;
  std::optional<SteadyTime> window_start_;
  std::size_t written_ = 0;
  std::uint64_t left_out_ = 0;
};

}  // namespace ostrel::logging

#include "src/logging/shared_log_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::logging {
namespace {

using namespace std::chrono;

// One step of a case: move the clock, then either count `lines` lines or
// flush, and expect how many were written and what count was reported.
struct Step {
  milliseconds advance;
  int lines;  // 0: a flush
  int written;
  std::uint64_t reported;
};

struct Case {
  std::string name;
  std::vector<Step> steps;
};

TEST(SharedLogBudget, a_few_lines_a_window_for_all_then_one_count) {
  const std::vector<Case> cases{
      {"three lines pass, the rest are counted and reported once the window ended",
       {{0ms, 1000, 3, 0}, {59s, 0, 0, 0}, {1s, 0, 0, 997}, {0ms, 0, 0, 0}}},
      {"the count is reported by the first line of the next window when no flush came",
       {{0ms, 10, 3, 0}, {60s, 1, 1, 7}, {0ms, 5, 2, 0}, {60s, 0, 0, 3}}},
      {"a quiet window reports nothing", {{0ms, 2, 2, 0}, {60s, 0, 0, 0}, {0ms, 1, 1, 0}}},
      {"a flush inside the window reports nothing yet", {{0ms, 4, 3, 0}, {30s, 0, 0, 0}, {30s, 0, 0, 1}}},
      {"nothing counted, nothing to flush", {{0ms, 0, 0, 0}, {120s, 0, 0, 0}}},
      {"a new window starts with the first line after the old one ended",
       {{0ms, 4, 3, 0}, {90s, 4, 3, 1}, {59s, 1, 0, 0}, {1s, 0, 0, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    steady_clock::time_point now{hours(1)};
    SharedLogBudget::Options options;
    options.clock = [&now] { return now; };
    SharedLogBudget budget(options);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& s = c.steps[i];
      now += s.advance;
      int written = 0;
      std::uint64_t reported = 0;
      if (s.lines == 0) {
        reported = budget.flush().value_or(0);
      } else {
        for (int n = 0; n < s.lines; ++n) {
          const auto d = budget.admit();
          written += d.write ? 1 : 0;
          reported += d.left_out_before;
        }
      }
      EXPECT_EQ(written, s.written);
      EXPECT_EQ(reported, s.reported);
    }
  }
}

TEST(SharedLogBudget, a_day_of_churn_at_full_speed_stays_within_a_tenth_of_the_day_cap) {
  // A hundred lines a second for a day, each as long as a line about a
  // peer may be (1 KiB): the lines written and the count lines together.
  steady_clock::time_point now{hours(1)};
  SharedLogBudget::Options options;
  options.clock = [&now] { return now; };
  SharedLogBudget budget(options);
  std::uint64_t lines = 0;
  for (int second = 0; second < 24 * 3600; ++second) {
    for (int n = 0; n < 100; ++n) {
      const auto d = budget.admit();
      lines += (d.write ? 1 : 0) + (d.left_out_before > 0 ? 1 : 0);
    }
    if (budget.flush()) lines += 1;
    now += seconds(1);
  }
  EXPECT_LE(lines * 1024, 64ull * 1024 * 1024 / 10);
}

}  // namespace
}  // namespace ostrel::logging

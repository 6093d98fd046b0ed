#include "netstack/core/accept_backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace netstack {
namespace {

using namespace std::chrono_literals;

TEST(AcceptBackoff, pauses_double_to_a_second_and_start_again_after_a_success) {
  AcceptBackoff backoff;
  std::vector<long> pauses;
  for (int i = 0; i < 6; ++i) pauses.push_back(backoff.failed().pause.count());
  EXPECT_EQ(pauses, (std::vector<long>{100, 200, 400, 800, 1000, 1000}));
  backoff.succeeded();
  EXPECT_EQ(backoff.failed().pause, 100ms);
  EXPECT_EQ(backoff.failed().pause, 200ms);
}

TEST(AcceptBackoff, logs_at_most_once_a_minute_with_the_failures_since_the_last_line) {
  auto now = CountedLogLimit::Clock::time_point{} + 1h;
  AcceptBackoff backoff([&] { return now; });
  // A table of (seconds since the start, the count logged then or 0 for none).
  struct Step {
    int at;
    std::uint64_t logged;
  };
  const std::vector<Step> steps{{0, 1},  {0, 0},  {1, 0},  {59, 0}, {60, 4},
                                {61, 0}, {90, 0}, {200, 3}, {201, 0}};
  const auto start = now;
  for (const auto& s : steps) {
    now = start + std::chrono::seconds(s.at);
    const auto f = backoff.failed();
    EXPECT_EQ(f.log_count.value_or(0), s.logged) << "at " << s.at << " s";
  }
  // A success does not restart the minute: failures are still counted.
  backoff.succeeded();
  now = start + 230s;
  EXPECT_FALSE(backoff.failed().log_count);
  now = start + 260s;
  EXPECT_EQ(backoff.failed().log_count, 3u);
}

}  // namespace
}  // namespace netstack

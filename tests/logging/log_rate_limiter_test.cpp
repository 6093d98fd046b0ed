#include "src/logging/log_rate_limiter.h"

#include <gtest/gtest.h>

namespace ostrel::logging {
namespace {

using namespace std::chrono;

struct LimiterFixture : ::testing::Test {
  steady_clock::time_point now{hours(1)};

  LogRateLimiter make(std::size_t max_keys = 4096) {
    LogRateLimiter::Options options;
    options.max_keys = max_keys;
    options.clock = [this] { return now; };
    return LogRateLimiter(options);
  }
  // How many of `count` lines of one key pass.
  int passed(LogRateLimiter& limiter, std::string_view peer, std::string_view kind, int count) {
    int n = 0;
    for (int i = 0; i < count; ++i) n += limiter.admit(peer, kind) ? 1 : 0;
    return n;
  }
};

TEST_F(LimiterFixture, one_line_a_minute_per_peer_and_kind_then_the_count_left_out) {
  auto limiter = make();
  EXPECT_EQ(passed(limiter, "peerA", "request", 1000), 1);
  now += seconds(59);
  EXPECT_FALSE(limiter.admit("peerA", "request"));
  now += seconds(1);
  const auto next = limiter.admit("peerA", "request");
  EXPECT_TRUE(next);
  EXPECT_EQ(next.left_out, 1000u);
  // The count starts again after it was reported.
  now += minutes(1);
  EXPECT_EQ(limiter.admit("peerA", "request").left_out, 0u);
}

TEST_F(LimiterFixture, peers_and_kinds_are_limited_apart) {
  auto limiter = make();
  EXPECT_TRUE(limiter.admit("peerA", "request"));
  EXPECT_TRUE(limiter.admit("peerB", "request"));
  EXPECT_TRUE(limiter.admit("peerA", "bad-record"));
  EXPECT_FALSE(limiter.admit("peerA", "request"));
  // A peer id that ends where a kind begins is still its own key.
  EXPECT_TRUE(limiter.admit("peer", "Arequest"));
}

TEST_F(LimiterFixture, fresh_peer_ids_past_the_bound_share_one_entry_per_kind) {
  auto limiter = make(8);
  int lines = 0;
  for (int i = 0; i < 10'000; ++i) lines += limiter.admit("peer" + std::to_string(i), "request") ? 1 : 0;
  EXPECT_EQ(lines, 8 + 1);  // the table's peers, then one shared line
  EXPECT_LE(limiter.size(), 9u);
  // A minute on, quiet peers leave the table and their count is reported.
  now += minutes(1);
  for (int i = 0; i < 10'000; ++i) limiter.admit("other" + std::to_string(i), "request");
  EXPECT_LE(limiter.size(), 9u);
}

TEST_F(LimiterFixture, counts_of_dropped_entries_are_reported_by_the_shared_entry) {
  auto limiter = make(1);
  limiter.admit("peerA", "request");
  passed(limiter, "peerA", "request", 5);  // left out, counted on peerA's entry
  now += minutes(1);
  // peerA is quiet for a minute: a new peer takes its place and its five
  // left-out lines move to the shared entry of its kind.
  EXPECT_TRUE(limiter.admit("peerB", "request"));
  const auto shared = limiter.admit("peerC", "request");
  EXPECT_TRUE(shared);
  EXPECT_EQ(shared.left_out, 5u);
}

TEST(WithLeftOut, appends_the_count_only_when_lines_were_left_out) {
  EXPECT_EQ(with_left_out("Request from x", 0), "Request from x");
  EXPECT_EQ(with_left_out("Request from x", 1), "Request from x (1 similar line left out)");
  EXPECT_EQ(with_left_out("Request from x", 41), "Request from x (41 similar lines left out)");
}

}  // namespace
}  // namespace ostrel::logging

// How far a responder's sync cursor may rise while the posts of its last
// manifest are fetched: never past a post that is not settled.
#include <gtest/gtest.h>

#include "src/p2p/content_sync_rounds.h"
#include "src/services/content_sync_service.h"

namespace ostrel::p2p {
namespace {

// The wanted posts come first in the record and the clock second, so the helper swaps its
// arguments. That clock is what the cursor reaches once every wanted post is settled: check(9,
// ...) ends a round at 9.
services::ManifestCheck check(std::uint64_t settled, std::vector<services::WantedPost> wanted) {
  return services::ManifestCheck{std::move(wanted), settled};
}

// A batch size of 1 makes a write due at each settled post, so settle shows every rise at once.
TEST(ContentSyncRounds, the_cursor_rises_only_below_what_is_still_open) {
  struct Step {
    const char* post;
    bool settled;  // else failed
    // What settle must return; empty when the cursor stays. The rise is one below the lowest post
    // still open: with a at 3, b at 5 and c at 7, settling a gives 5 - 1 = 4, then b gives 7 - 1 =
    // 6, and c ends the round at 9.
    std::optional<std::uint64_t> rise;
  };
  // Every case starts from the same three posts. Out of order, c and b return nothing while a is
  // open, and a then jumps straight to 9.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"in order", {{"a", true, 4}, {"b", true, 6}, {"c", true, 9}}},
      {"out of order", {{"c", true, {}}, {"b", true, {}}, {"a", true, 9}}},
      {"a failure holds the cursor below it", {{"a", true, 4}, {"b", false, {}}, {"c", true, {}}}},
      {"unknown and repeated answers change nothing", {{"x", true, {}}, {"a", true, 4}, {"a", true, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContentSyncRounds rounds(1);
    // The round is begun anew for each case, since a settled or failed post cannot be opened again
    // within it.
    rounds.begin("B", check(9, {{"a", 3}, {"b", 5}, {"c", 7}}));
    EXPECT_EQ(rounds.listed_clock("B", "b"), 5u);
    for (const auto& s : c.steps) {
      SCOPED_TRACE(s.post);
      if (s.settled) {
        EXPECT_EQ(rounds.settle("B", s.post), s.rise);
      } else {
        rounds.fail("B", s.post);
      }
    }
  }
}

// The post id "a" is used for both B and C, so the test would fail if rounds were looked up by
// post alone.
TEST(ContentSyncRounds, a_new_manifest_replaces_the_round_and_rounds_are_per_responder) {
  ContentSyncRounds rounds(1);
  rounds.begin("B", check(9, {{"a", 3}}));
  rounds.begin("C", check(2, {{"a", 1}}));
  rounds.begin("B", check(20, {{"n", 12}}));
  EXPECT_EQ(rounds.settle("B", "a"), std::nullopt) << "answers to the old round are ignored";
  EXPECT_EQ(rounds.settle("C", "a"), 2u);
  EXPECT_EQ(rounds.settle("B", "n"), 20u);
  EXPECT_EQ(rounds.listed_clock("B", "n"), std::nullopt) << "a finished round is gone";
  // A post listed at clock 0 never lets the cursor move.
  rounds.begin("D", check(5, {{"z", 0}, {"y", 4}}));
  // Clocks are unsigned: one below a post at clock 0 would wrap round to the largest number, so an
  // open z must hold the cursor outright, even with y settled.
  EXPECT_EQ(rounds.settle("D", "y"), std::nullopt);
  EXPECT_EQ(rounds.settle("D", "z"), 5u);
}

// With a batch above 1, an empty result can also mean that a rise exists but is not due yet.
TEST(ContentSyncRounds, the_cursor_is_written_once_per_batch_and_when_the_round_ends) {
  // Posts at clocks 1..10; a write is due every third settled post.
  std::vector<services::WantedPost> wanted;
  for (std::uint64_t c = 1; c <= 10; ++c) wanted.push_back({"p" + std::to_string(c), c});
  {
    SCOPED_TRACE("in order");
    ContentSyncRounds rounds(3);
    rounds.begin("B", check(12, wanted));
    std::vector<std::optional<std::uint64_t>> writes;
    for (std::uint64_t c = 1; c <= 10; ++c) writes.push_back(rounds.settle("B", "p" + std::to_string(c)));
    // The third, sixth and ninth posts make a write due, each at its own clock because the next
    // post is open. The tenth comes only one post after a write, but it ends the round, so it
    // gives the manifest's 12 and not 10.
    const std::vector<std::optional<std::uint64_t>> expected{{}, {}, 3, {}, {}, 6, {}, {}, 9, 12};
    EXPECT_EQ(writes, expected);
  }
  {
    SCOPED_TRACE("a write never passes a post still open");
    ContentSyncRounds rounds(3);
    rounds.begin("B", check(12, wanted));
    EXPECT_EQ(rounds.settle("B", "p5"), std::nullopt);
    EXPECT_EQ(rounds.settle("B", "p6"), std::nullopt);
    EXPECT_EQ(rounds.settle("B", "p2"), std::nullopt) << "three settled, but p1 still holds the cursor at 0";
    EXPECT_EQ(rounds.settle("B", "p1"), 2u) << "due since the last write; p3 is open";
    // The write at p1 started a new count: p3 and p4 are its first two posts, and p7 makes the
    // third.
    EXPECT_EQ(rounds.settle("B", "p3"), std::nullopt);
    EXPECT_EQ(rounds.settle("B", "p4"), std::nullopt);
    rounds.fail("B", "p8");
    EXPECT_EQ(rounds.settle("B", "p7"), 7u) << "below the failed post";
    EXPECT_EQ(rounds.settle("B", "p9"), std::nullopt);
    EXPECT_EQ(rounds.settle("B", "p10"), std::nullopt) << "the round ends, but the failed post holds it at 7";
  }
  {
    SCOPED_TRACE("a failure that ends the round hands over the rise not yet written");
    ContentSyncRounds rounds(3);
    rounds.begin("B", check(12, {{"a", 2}, {"b", 5}, {"c", 9}}));
    EXPECT_EQ(rounds.settle("B", "a"), std::nullopt);
    EXPECT_EQ(rounds.settle("B", "b"), std::nullopt);
    // Two settled posts are short of the batch of three, so their rise was held back. The failed c
    // at 9 limits it to 8, and fail must return it because no later call for this round could.
    EXPECT_EQ(rounds.fail("B", "c"), 8u);
    EXPECT_EQ(rounds.fail("B", "c"), std::nullopt) << "the round is gone";
  }
}

}  // namespace
}  // namespace ostrel::p2p

// How far a responder's sync cursor may rise while the posts of its last
// manifest are fetched: never past a post that is not settled.
#include <gtest/gtest.h>

#include "src/p2p/content_sync_rounds.h"
#include "src/services/content_sync_service.h"

namespace ostrel::p2p {
namespace {

services::ManifestCheck check(std::uint64_t settled, std::vector<services::WantedPost> wanted) {
  return services::ManifestCheck{std::move(wanted), settled};
}

TEST(ContentSyncRounds, the_cursor_rises_only_below_what_is_still_open) {
  struct Step {
    const char* post;
    bool settled;  // else failed
    std::optional<std::uint64_t> rise;
  };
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
    ContentSyncRounds rounds;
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

TEST(ContentSyncRounds, a_new_manifest_replaces_the_round_and_rounds_are_per_responder) {
  ContentSyncRounds rounds;
  rounds.begin("B", check(9, {{"a", 3}}));
  rounds.begin("C", check(2, {{"a", 1}}));
  rounds.begin("B", check(20, {{"n", 12}}));
  EXPECT_EQ(rounds.settle("B", "a"), std::nullopt) << "answers to the old round are ignored";
  EXPECT_EQ(rounds.settle("C", "a"), 2u);
  EXPECT_EQ(rounds.settle("B", "n"), 20u);
  EXPECT_EQ(rounds.listed_clock("B", "n"), std::nullopt) << "a finished round is gone";
  // A post listed at clock 0 never lets the cursor move.
  rounds.begin("D", check(5, {{"z", 0}, {"y", 4}}));
  EXPECT_EQ(rounds.settle("D", "y"), std::nullopt);
  EXPECT_EQ(rounds.settle("D", "z"), 5u);
}

}  // namespace
}  // namespace ostrel::p2p

/*
 * Checks how fit_inbound_limits cuts the wanted 256 connections and 64 upgrades down to what the
 * open file limit allows.
 */
#include "src/p2p/swarm.h"

#include <gtest/gtest.h>

#include <vector>

namespace ostrel::p2p {
namespace {

TEST(FitInboundLimits, InboundConnectionsTakeAtMostHalfTheOpenFileLimit) {
  struct Case {
    std::optional<std::uint64_t> open_files;
    std::size_t connections, upgrades;
  };
  const std::vector<Case> cases{
      {std::nullopt, 256, 64},  // unlimited
      {1048576, 256, 64},
      {1024, 256, 64},
      {256, 128, 64},
      {100, 50, 50},
      {1, 1, 1},
      {0, 1, 1},  // never 0, which would mean no bound
  };
  for (const auto& c : cases) {
    // Half of 256 files is 128 connections, which still leaves 64 upgrades; half of 100 is 50,
    // which caps both.
    const auto fit = fit_inbound_limits(256, 64, c.open_files);
    EXPECT_EQ(fit.connections, c.connections) << c.open_files.value_or(0);
    EXPECT_EQ(fit.upgrades, c.upgrades) << c.open_files.value_or(0);
  }
}

}  // namespace
}  // namespace ostrel::p2p

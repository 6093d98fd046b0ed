#include "netstack/transport/inbound_gate.h"

#include <gtest/gtest.h>

#include <vector>

namespace netstack {
namespace {

const Multiaddr kFrom = *Multiaddr::from_string("/ip4/192.0.2.1/tcp/4001");

TEST(InboundGate, bounds_upgrades_and_frees_a_place_with_its_permit) {
  InboundGate gate({/*max_upgrading=*/2});
  std::vector<InboundGate::Permit> held;
  held.push_back(*gate.admit(kFrom));
  held.push_back(*gate.admit(kFrom));
  // Two in their upgrade: the next waits for one to finish.
  EXPECT_FALSE(gate.admit(kFrom));
  held[0].upgraded();
  held.push_back(*gate.admit(kFrom));
  // Upgraded connections take no upgrade place, however many there are.
  held[1].upgraded();
  held[2].upgraded();
  held.push_back(*gate.admit(kFrom));
  held.push_back(*gate.admit(kFrom));
  EXPECT_FALSE(gate.admit(kFrom));
  EXPECT_EQ(gate.counts().connections, 5u);
  EXPECT_EQ(gate.counts().upgrading, 2u);
  EXPECT_EQ(gate.counts().refused, 2u);
  // A dropped permit frees its place, upgraded or not.
  held.pop_back();
  EXPECT_EQ(gate.counts().connections, 4u);
  EXPECT_EQ(gate.counts().upgrading, 1u);
  EXPECT_TRUE(gate.admit(kFrom));
}

TEST(InboundGate, zero_means_no_bound) {
  InboundGate gate({0});
  std::vector<InboundGate::Permit> held;
  for (int i = 0; i < 1000; ++i) {
    auto p = gate.admit(kFrom);
    ASSERT_TRUE(p);
    held.push_back(std::move(*p));
  }
  EXPECT_EQ(gate.counts().connections, 1000u);
  EXPECT_EQ(gate.counts().upgrading, 1000u);
}

}  // namespace
}  // namespace netstack

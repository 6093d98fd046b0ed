/*
 * Exercises the Kademlia routing table: how a distance picks a bucket, when a peer is inserted,
 * held pending or refused, how lookups are ordered, and how an entry disappears with its last
 * address. The fixture keeps one small table, and the bucket tests first fill its farthest bucket
 * so that the next peer meets a full one. Time is passed in as an argument, so the timeout tests
 * step forward from a fixed start without waiting. Insertion order matters there, because the
 * results name the peer that is due to be replaced.
 */
#include "netstack/protocols/kad/routing_table.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace netstack::kad {
namespace {

using std::chrono::seconds;

// Only the port differs between addresses, so a port number is enough to tell later which address
// was kept.
Multiaddr addr(int port) { return Multiaddr::from_string("/ip4/10.0.0.1/tcp/" + std::to_string(port)).value(); }

TEST(KadKey, distance_is_symmetric_and_picks_the_bucket_by_the_highest_set_bit) {
  // With an all-zero key on one side the XOR distance equals the other key, so setting a bit in b
  // chooses the bucket directly. Byte 0 is the most significant: b[31] = 1 is bit 0 and b[0] =
  // 0x80 is bit 255.
  std::array<std::uint8_t, 32> a{}, b{};
  b[31] = 1;
  const Key ka = Key::from_digest(a), kb = Key::from_digest(b);
  EXPECT_EQ(ka.distance(kb), kb.distance(ka));
  EXPECT_EQ(ka.distance(kb).bucket_index(), 0u);
  b[0] = 0x80;
  EXPECT_EQ(ka.distance(Key::from_digest(b)).bucket_index(), 255u);
  b[0] = 0;
  // Eight zero bits from byte 0 and three from 0x10 come before the first set bit, which gives 255
  // - 11 = 244. b[31] is still 1, but only the highest bit counts.
  b[1] = 0x10;
  EXPECT_EQ(ka.distance(Key::from_digest(b)).bucket_index(), 255u - 11);
  // A zero distance has no set bit, so the local key belongs to no bucket and the index is empty.
  EXPECT_FALSE(ka.distance(ka).bucket_index());
}

class RoutingTableTest : public ::testing::Test {
 protected:
  // Random peers that all fall in the table's farthest bucket (255).
  PeerId far_peer() {
    // Bucket 255 takes the keys whose top bit differs from the local key's, about half of all
    // keys, so the loop needs two draws on average.
    for (;;) {
      PeerId p = PeerId::random();
      if (table_.local_key().distance(Key::from_peer(p)).bucket_index() == 255u) return p;
    }
  }
  // Fills the farthest bucket to its capacity of four. The returned vector is in insertion order,
  // so peers[0] is the oldest entry.
  std::vector<PeerId> fill(NodeStatus status) {
    std::vector<PeerId> peers;
    for (int i = 0; i < 4; ++i) {
      peers.push_back(far_peer());
      EXPECT_EQ(table_.add_address(peers.back(), addr(i), status, t0_).outcome, InsertOutcome::inserted);
    }
    return peers;
  }
  PeerId local_ = PeerId::random();
  // Built from local_, so it must stay declared after it. The arguments are four entries per
  // bucket and a 60-second wait for pending peers.
  RoutingTable table_{local_, 4, seconds(60)};
  Clock::time_point t0_{};
};

TEST_F(RoutingTableTest, the_local_peer_is_never_added_and_known_peers_gain_addresses) {
  EXPECT_EQ(table_.add_address(local_, addr(1), NodeStatus::connected, t0_).outcome, InsertOutcome::local);
  const PeerId p = PeerId::random();
  EXPECT_EQ(table_.add_address(p, addr(1), NodeStatus::disconnected, t0_).outcome, InsertOutcome::inserted);
  EXPECT_EQ(table_.add_address(p, addr(1), NodeStatus::disconnected, t0_).outcome, InsertOutcome::updated);
  // Together with port 1 this offers 39 different addresses for one peer, enough to overflow the
  // per-peer cap.
  for (int i = 2; i < 40; ++i) table_.add_address(p, addr(i), NodeStatus::disconnected, t0_);
  const auto& addrs = table_.find(p)->node.addresses;
  ASSERT_EQ(addrs.size(), kMaxAddressesPerPeer);
  EXPECT_EQ(addrs.back(), addr(39));  // the oldest were dropped
  EXPECT_EQ(table_.size(), 1u);
}

TEST_F(RoutingTableTest, a_pending_peer_replaces_an_unresponsive_one_only_after_the_timeout) {
  auto peers = fill(NodeStatus::disconnected);
  const PeerId newcomer = far_peer();
  // The bucket is full, but its entries are disconnected and the newcomer is connected, so it
  // waits instead of being refused. The result names the entry it would replace.
  auto r = table_.add_address(newcomer, addr(9), NodeStatus::connected, t0_);
  EXPECT_EQ(r, (InsertResult{InsertOutcome::pending, peers[0]}));
  // A second newcomer finds the pending slot taken.
  EXPECT_EQ(table_.add_address(far_peer(), addr(9), NodeStatus::connected, t0_).outcome, InsertOutcome::full);
  EXPECT_EQ(table_.next_pending_deadline(), t0_ + seconds(60));

  // The deadline is inclusive: nothing happens at 59 seconds, and the swap is made at exactly 60.
  EXPECT_TRUE(table_.apply_pending(t0_ + seconds(59)).empty());
  auto applied = table_.apply_pending(t0_ + seconds(60));
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].inserted.peer, newcomer);
  ASSERT_TRUE(applied[0].evicted);
  EXPECT_EQ(applied[0].evicted->peer, peers[0]);
  EXPECT_EQ(table_.find(peers[0]), nullptr);
  EXPECT_NE(table_.find(newcomer), nullptr);
  EXPECT_EQ(table_.size(), 4u);
}

TEST_F(RoutingTableTest, the_pending_peer_is_dropped_when_the_first_entry_answers) {
  auto peers = fill(NodeStatus::disconnected);
  const PeerId newcomer = far_peer();
  table_.add_address(newcomer, addr(9), NodeStatus::connected, t0_);
  // An answer from the threatened entry cancels the swap at once: the deadline is gone before any
  // call to apply_pending, and a call long after the timeout finds nothing to do.
  table_.set_status(peers[0], NodeStatus::connected);
  EXPECT_FALSE(table_.next_pending_deadline());
  EXPECT_TRUE(table_.apply_pending(t0_ + seconds(120)).empty());
  EXPECT_EQ(table_.find(newcomer), nullptr);
  EXPECT_NE(table_.find(peers[0]), nullptr);
}

TEST_F(RoutingTableTest, a_bucket_full_of_connected_peers_takes_no_one) {
  auto peers = fill(NodeStatus::connected);
  EXPECT_EQ(table_.add_address(far_peer(), addr(9), NodeStatus::connected, t0_).outcome, InsertOutcome::full);
  // Once one disconnects it becomes the candidate for replacement.
  table_.set_status(peers[2], NodeStatus::disconnected);
  // peers[2] is chosen although peers[0] is older, because it is the only entry that is not
  // connected.
  auto r = table_.add_address(far_peer(), addr(9), NodeStatus::connected, t0_);
  EXPECT_EQ(r, (InsertResult{InsertOutcome::pending, peers[2]}));
}

TEST_F(RoutingTableTest, closest_returns_entries_by_distance_without_the_excluded_one) {
  std::vector<PeerId> peers;
  // About 30 of the 60 random peers fall in bucket 255, which holds 20, so some may be refused.
  // The expected order is therefore built only from peers that find() returns.
  RoutingTable big(local_, 20, seconds(60));
  for (int i = 0; i < 60; ++i) {
    peers.push_back(PeerId::random());
    big.add_address(peers.back(), addr(i), NodeStatus::disconnected, t0_);
  }
  const Key target = Key::from_peer(PeerId::random());
  auto by_distance = [&](const PeerId& a, const PeerId& b) {
    return Key::from_peer(a).distance(target) < Key::from_peer(b).distance(target);
  };
  std::vector<PeerId> in_table;
  for (const auto& p : peers) {
    if (big.find(p)) in_table.push_back(p);
  }
  std::sort(in_table.begin(), in_table.end(), by_distance);

  auto got = big.closest(target, 5);
  ASSERT_EQ(got.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(got[i].node.peer, in_table[i]);
  // Leaving out the nearest peer moves the second nearest to the front.
  auto without = big.closest(target, 5, in_table[0]);
  EXPECT_EQ(without[0].node.peer, in_table[1]);
  EXPECT_EQ(big.closest(target, 1000).size(), in_table.size());
}

TEST_F(RoutingTableTest, removing_the_last_address_removes_the_entry) {
  const PeerId p = PeerId::random();
  table_.add_address(p, addr(1), NodeStatus::disconnected, t0_);
  table_.add_address(p, addr(2), NodeStatus::disconnected, t0_);
  // The return value says whether the whole entry went: false while port 2 remains, true once the
  // last address is removed.
  EXPECT_FALSE(table_.remove_address(p, addr(1)));
  EXPECT_TRUE(table_.remove_address(p, addr(2)));
  EXPECT_EQ(table_.find(p), nullptr);
}

}  // namespace
}  // namespace netstack::kad

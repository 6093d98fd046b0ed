/*
 * Drives the iterative lookup by hand, without sockets or a running clock. The tests alternate
 * next(), which names a peer to ask, asks for patience or reports the end, with on_success() and
 * on_failure(), which feed back what became of a request. Peers named in an answer become
 * candidates for later requests, which is how a lookup moves closer to its target. Time enters
 * solely as an argument, so a deadline passes when a test adds to now_.
 */
#include "netstack/protocols/kad/closest_peers_iter.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace netstack::kad {
namespace {

using std::chrono::seconds;

// A simulated network: every peer answers with the `k` peers of the network
// closest to the target.
class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 300; ++i) network_.push_back(PeerId::random());
  }
  // Computes the expected answer by brute force: a copy is sorted by distance to the target,
  // nearest first, and cut to n, or left whole when the network is smaller.
  std::vector<PeerId> closest_in_network(const Key& target, std::size_t n) const {
    auto all = network_;
    std::sort(all.begin(), all.end(), [&](const PeerId& a, const PeerId& b) {
      return Key::from_peer(a).distance(target) < Key::from_peer(b).distance(target);
    });
    all.erase(all.begin() + static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end());
    return all;
  }
  std::vector<PeerId> network_;
  Clock::time_point now_{};
};

TEST_F(LookupTest, converges_on_the_true_closest_peers_with_bounded_parallelism) {
  const Key target = Key::from_peer(PeerId::random());
  // The first three in insertion order, so random with regard to the target. The lookup has to
  // find the close peers through their answers.
  const std::vector<PeerId> seeds(network_.begin(), network_.begin() + 3);
  ClosestPeersIter iter(target, seeds, LookupConfig{20, 3, seconds(10)});
  const auto answer = closest_in_network(target, 20);

  std::vector<PeerId> in_flight;
  // The bound turns a lookup that never ends into a failed is_finished() check below instead of a
  // hang.
  for (int rounds = 0; rounds < 1000; ++rounds) {
    auto step = iter.next(now_);
    if (step.state == ClosestPeersIter::State::finished) break;
    if (step.peer) {
      in_flight.push_back(*step.peer);
      ASSERT_LE(in_flight.size(), 3u);
      continue;
    }
    // No peer to ask and no end means waiting, which makes sense only while a request is open.
    // Otherwise nothing could ever move the lookup on.
    ASSERT_FALSE(in_flight.empty());
    // Answer the oldest request.
    PeerId p = in_flight.front();
    in_flight.erase(in_flight.begin());
    iter.on_success(p, answer);
  }
  EXPECT_TRUE(iter.is_finished());

  // Compares order as well as content: the result is nearest first, and seeds outside the 20
  // closest are not in it.
  EXPECT_EQ(iter.result(), answer);
}

TEST_F(LookupTest, failed_and_silent_peers_are_passed_over) {
  const Key target = Key::from_peer(PeerId::random());
  auto sorted = closest_in_network(target, 5);
  // Two results wanted, two requests at a time, ten seconds for each.
  ClosestPeersIter iter(target, sorted, LookupConfig{2, 2, seconds(10)});

  auto a = iter.next(now_), b = iter.next(now_);
  ASSERT_EQ(a.peer, sorted[0]);
  ASSERT_EQ(b.peer, sorted[1]);
  EXPECT_FALSE(iter.next(now_).peer);  // two in flight: no third request

  // Frees the slot at once, without waiting for the deadline, so the next nearest candidate goes
  // out at the same instant.
  iter.on_failure(sorted[0]);
  EXPECT_EQ(iter.next(now_).peer, sorted[2]);
  // sorted[1] stays silent past its deadline and no longer holds a slot.
  EXPECT_EQ(iter.next_deadline(), now_ + seconds(10));
  // sorted[2] was asked at the same instant as sorted[1], so it is overdue here too. The deadline
  // counts as passed at exactly ten seconds.
  EXPECT_EQ(iter.next(now_ + seconds(10)).peer, sorted[3]);
  // A late answer still counts.
  iter.on_success(sorted[1], {});
  iter.on_success(sorted[2], {});
  // sorted[3] is still unanswered, but the two wanted results are both closer to the target, so
  // its answer is not waited for.
  EXPECT_EQ(iter.next(now_ + seconds(10)).state, ClosestPeersIter::State::finished);
  EXPECT_EQ(iter.result(), (std::vector{sorted[1], sorted[2]}));
  // Counts sorted[0] alone: sorted[1] and sorted[2] missed their deadline but answered later.
  EXPECT_EQ(iter.failed(), 1u);
}

TEST_F(LookupTest, ends_when_no_candidate_is_left_or_on_request) {
  const Key target = Key::from_peer(PeerId::random());
  ClosestPeersIter empty(target, {}, LookupConfig{});
  EXPECT_EQ(empty.next(now_).state, ClosestPeersIter::State::finished);

  ClosestPeersIter one(target, std::vector{network_[0]}, LookupConfig{});
  ASSERT_TRUE(one.next(now_).peer);
  // The sole candidate is in flight, so the lookup cannot end yet: its answer could still bring
  // new candidates.
  EXPECT_EQ(one.next(now_).state, ClosestPeersIter::State::waiting);
  one.on_failure(network_[0]);
  EXPECT_EQ(one.next(now_).state, ClosestPeersIter::State::finished);
  EXPECT_TRUE(one.result().empty());

  ClosestPeersIter stopped(target, network_, LookupConfig{});
  // Ends the lookup although none of the 300 candidates has been asked.
  stopped.finish();
  EXPECT_EQ(stopped.next(now_).state, ClosestPeersIter::State::finished);
}

TEST_F(LookupTest, answers_from_peers_never_asked_are_ignored_and_candidates_are_bounded) {
  const Key target = Key::from_peer(PeerId::random());
  ClosestPeersIter iter(target, std::vector{network_[0]}, LookupConfig{});
  // Were this answer accepted, the whole network would become candidates and further requests
  // could follow network_[0] below.
  iter.on_success(network_[1], network_);  // never asked
  ASSERT_EQ(iter.next(now_).peer, network_[0]);
  EXPECT_EQ(iter.next(now_).state, ClosestPeersIter::State::waiting);

  std::vector<PeerId> flood;
  for (std::size_t i = 0; i < kMaxLookupCandidates * 2; ++i) flood.push_back(PeerId::random());
  iter.on_success(network_[0], flood);
  std::size_t asked = 0;
  for (;;) {
    auto step = iter.next(now_);
    if (!step.peer) break;
    ++asked;
    // Failing each peer keeps the result set empty, so the lookup cannot end early and the loop
    // runs through all stored candidates.
    iter.on_failure(*step.peer);
  }
  EXPECT_EQ(asked, kMaxLookupCandidates - 1);  // the first slot holds network_[0]
}

}  // namespace
}  // namespace netstack::kad

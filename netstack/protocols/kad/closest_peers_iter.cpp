/*
 * Decides which peer a lookup should ask next and when the lookup is over, doing no I/O itself.
 * The map from distance to candidate is the shared state: next() moves a candidate to waiting and
 * stamps its deadline, on_success() and on_failure() settle it, and add() files the peers an
 * answer names. A caller repeats next() until it returns no peer, then calls it again after the
 * next reported result.
 */
#include "netstack/protocols/kad/closest_peers_iter.h"

namespace netstack::kad {

ClosestPeersIter::ClosestPeersIter(const Key& target, std::span<const PeerId> known, LookupConfig config)
    : target_(target), config_(config) {
  for (const auto& p : known) add(p);
}

void ClosestPeersIter::add(const PeerId& peer) {
  const Distance d = Key::from_peer(peer).distance(target_);
  // Candidates are keyed by distance, so a peer named twice lands on the same key and keeps its
  // state; naming it again cannot cause a second request.
  if (candidates_.count(d) != 0) return;
  if (candidates_.size() >= kMaxLookupCandidates) {
    // With 512 held, a newcomer must be closer than the farthest candidate, and that one must not
    // have been asked yet, or its answer would find no entry.
    auto last = std::prev(candidates_.end());
    if (d > last->first || last->second.state != PeerState::not_contacted) return;
    candidates_.erase(last);
  }
  candidates_.emplace(d, Candidate{peer});
}

ClosestPeersIter::Candidate* ClosestPeersIter::find(const PeerId& peer) {
  auto it = candidates_.find(Key::from_peer(peer).distance(target_));
  return it == candidates_.end() || !(it->second.peer == peer) ? nullptr : &it->second;
}

ClosestPeersIter::Step ClosestPeersIter::next(Clock::time_point now) {
  if (finished_) return {State::finished, std::nullopt};
  // Requests past their deadline stop holding a slot.
  std::size_t waiting = 0;
  for (auto& [distance, c] : candidates_) {
    if (c.state != PeerState::waiting) continue;
    if (c.deadline <= now) {
      c.state = PeerState::unresponsive;
    } else {
      ++waiting;
    }
  }
  // The lookup is done once the num_results closest candidates still in the
  // running have all answered; until then ask the closest not yet asked.
  std::size_t considered = 0;
  bool awaiting = false;
  for (auto& [distance, c] : candidates_) {
    if (c.state == PeerState::failed || c.state == PeerState::unresponsive) continue;
    // With num_results at 20, the 21st live candidate ends the scan. Failed and unresponsive ones
    // were skipped uncounted, so a farther peer moves up into their place.
    if (considered++ >= config_.num_results) break;
    if (c.state == PeerState::waiting) {
      awaiting = true;
    } else if (c.state == PeerState::not_contacted) {
      if (waiting >= config_.parallelism) return {State::waiting_at_capacity, std::nullopt};
      c.state = PeerState::waiting;
      c.deadline = now + config_.peer_timeout;
      return {State::waiting, c.peer};
    }
  }
  if (awaiting) return {State::waiting, std::nullopt};
  finished_ = true;
  return {State::finished, std::nullopt};
}

void ClosestPeersIter::on_success(const PeerId& peer, std::span<const PeerId> closer) {
  if (finished_) return;
  Candidate* c = find(peer);
  // An unresponsive peer may still succeed, but one that failed or already answered stays as it
  // is, so a repeated answer adds nothing.
  if (c == nullptr || (c->state != PeerState::waiting && c->state != PeerState::unresponsive)) return;
  c->state = PeerState::succeeded;
  for (const auto& p : closer) add(p);
}

void ClosestPeersIter::on_failure(const PeerId& peer) {
  if (finished_) return;
  Candidate* c = find(peer);
  if (c == nullptr) return;
  if (c->state == PeerState::waiting || c->state == PeerState::unresponsive) c->state = PeerState::failed;
}

std::vector<PeerId> ClosestPeersIter::result() const {
  std::vector<PeerId> out;
  for (const auto& [distance, c] : candidates_) {
    if (c.state != PeerState::succeeded) continue;
    out.push_back(c.peer);
    if (out.size() >= config_.num_results) break;
  }
  return out;
}

std::optional<Clock::time_point> ClosestPeersIter::next_deadline() const {
  std::optional<Clock::time_point> earliest;
  for (const auto& [distance, c] : candidates_) {
    if (c.state == PeerState::waiting && (!earliest || c.deadline < *earliest)) earliest = c.deadline;
  }
  return earliest;
}

std::size_t ClosestPeersIter::requests_in_flight() const {
  std::size_t n = 0;
  for (const auto& [d, c] : candidates_) n += c.state == PeerState::waiting;
  return n;
}

std::size_t ClosestPeersIter::succeeded() const {
  std::size_t n = 0;
  for (const auto& [d, c] : candidates_) n += c.state == PeerState::succeeded;
  return n;
}

std::size_t ClosestPeersIter::failed() const {
  std::size_t n = 0;
  for (const auto& [d, c] : candidates_) n += c.state == PeerState::failed;
  return n;
}

}  // namespace netstack::kad

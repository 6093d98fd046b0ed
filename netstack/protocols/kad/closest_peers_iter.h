// The iterative lookup of the peers closest to a key.
//
// Candidates are kept in order of distance to the target. At most
// `parallelism` of them are asked at once; each answer adds the peers it
// names. The lookup ends once the `num_results` closest candidates that did
// not fail have all answered, or when no candidate is left to ask. A peer
// that does not answer within `peer_timeout` stops counting as in flight
// (a late answer is still taken). Pure state: the caller passes the time in.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <vector>

#include "netstack/core/peer_id.h"
#include "netstack/protocols/kad/kad.h"
#include "netstack/protocols/kad/kad_key.h"

namespace netstack::kad {

// Candidates kept per lookup; farther peers past this are not taken.
inline constexpr std::size_t kMaxLookupCandidates = 512;

struct LookupConfig {
  std::size_t num_results = 20;
  std::size_t parallelism = 3;
  Clock::duration peer_timeout = std::chrono::seconds(10);
};

class ClosestPeersIter {
 public:
  ClosestPeersIter(const Key& target, std::span<const PeerId> known, LookupConfig config);

  enum class State {
    waiting,              // with `peer`: ask it now; without: wait for answers
    waiting_at_capacity,  // as many requests in flight as allowed
    finished,
  };
  struct Step {
    State state = State::finished;
    std::optional<PeerId> peer;
  };

  // The next step; call again after each answer, failure or time-out.
  Step next(Clock::time_point now);

  // An answer from `peer` naming `closer` peers. Ignored for peers never asked.
  void on_success(const PeerId& peer, std::span<const PeerId> closer);
  void on_failure(const PeerId& peer);

  // Ends the lookup early (query time-out, caller's choice).
  void finish() { finished_ = true; }
  bool is_finished() const { return finished_; }

  // The closest peers that answered, closest first, at most num_results.
  std::vector<PeerId> result() const;
  // When the earliest in-flight request times out.
  std::optional<Clock::time_point> next_deadline() const;
  std::size_t requests_in_flight() const;
  std::size_t succeeded() const;
  std::size_t failed() const;

 private:
  enum class PeerState { not_contacted, waiting, unresponsive, failed, succeeded };
  struct Candidate {
    PeerId peer;
    PeerState state = PeerState::not_contacted;
    Clock::time_point deadline{};
  };

  void add(const PeerId& peer);
  Candidate* find(const PeerId& peer);

  Key target_;
  LookupConfig config_;
  std::map<Distance, Candidate> candidates_;
  bool finished_ = false;
};

}  // namespace netstack::kad

// The server's decisions, apart from any I/O: whether a probe may be served
// now (rate limits, one probe per peer at a time) and which addresses to
// dial back.
#pragma once

#include <deque>
#include <map>
#include <set>
#include <vector>

#include "netstack/protocols/autonat/autonat.h"

namespace netstack::autonat {

class ServerState {
 public:
  explicit ServerState(const Config& config) : config_(config) {}

  // Whether a probe from `peer` may start at `now`: within
  // throttle_clients_global_max probes in all and throttle_clients_peer_max
  // from this peer per throttle_clients_period, and none of this peer's
  // under way. An admitted probe counts and stays under way until finish().
  bool admit(const PeerId& peer, Clock::time_point now);
  void finish(const PeerId& peer);

 private:
  Config config_;
  std::deque<Clock::time_point> recent_;
  std::map<PeerId, std::deque<Clock::time_point>> recent_by_peer_;
  std::set<PeerId> ongoing_;
};

// The addresses to dial back for a probe from `peer` observed at
// `observed`: each requested address with its IP replaced by the observed
// IP (so only the requester's own host is ever dialled), without relayed
// addresses or ones naming another peer, ending in /p2p/<peer>, without
// duplicates, at most `max`. Empty when `observed` has no IP.
std::vector<Multiaddr> dial_back_addresses(const PeerId& peer, const std::vector<Multiaddr>& requested,
                                           const Multiaddr& observed, std::size_t max);

}  // namespace netstack::autonat

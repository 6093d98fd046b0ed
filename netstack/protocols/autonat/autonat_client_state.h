// The client's decisions, apart from any I/O: when the next probe is due,
// which server to ask, and how a probe's outcome moves the NAT status.
//
// Status and confidence: the status starts Unknown with confidence 0. An
// outcome equal to the status raises the confidence (up to confidence_max).
// A Public outcome at another address while Public switches the address
// silently. Any other differing outcome first lowers a positive confidence
// and keeps the status; at confidence 0 the status flips to the outcome, and
// only then a StatusChanged is reported. An Unknown outcome (the probe
// failed for another reason than a dial error) changes nothing.
//
// Schedule: the first probe is due boot_delay after start; after each
// outcome the next one is due retry_interval later while the status is
// Unknown or the confidence is below confidence_max, refresh_interval later
// otherwise.
//
// Servers: each candidate is asked at most once per throttle_server_period.
#pragma once

#include <map>
#include <optional>
#include <random>
#include <vector>

#include "netstack/protocols/autonat/autonat.h"

namespace netstack::autonat {

class ClientState {
 public:
  ClientState(const Config& config, Clock::time_point start);

  const NatStatus& status() const { return status_; }
  std::size_t confidence() const { return confidence_; }
  Clock::time_point next_probe_at() const { return next_probe_; }

  // One of `candidates` not asked within the throttle period, chosen at
  // random and marked as asked at `now`; nothing when every one was asked.
  std::optional<PeerId> select_server(const std::vector<PeerId>& candidates, Clock::time_point now);

  // Takes a probe's outcome and schedules the next probe. Returns the change
  // when the status flipped.
  std::optional<StatusChanged> on_outcome(const NatStatus& outcome, Clock::time_point now);

 private:
  Config config_;
  NatStatus status_ = Unknown{};
  std::size_t confidence_ = 0;
  Clock::time_point next_probe_;
  std::map<PeerId, Clock::time_point> last_asked_;
  std::minstd_rand rng_;
};

}  // namespace netstack::autonat

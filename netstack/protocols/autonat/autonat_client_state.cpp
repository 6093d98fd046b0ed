/*
 * Decides whom to ask and when, and folds each probe outcome into a status guarded by a confidence
 * counter. select_server records the server it picks, so that peer's turn is used up even if the
 * probe then fails. After construction only on_outcome moves next_probe_, so it has to follow a
 * probe that ended in Unknown too.
 */
#include "netstack/protocols/autonat/autonat_client_state.h"

namespace netstack::autonat {

ClientState::ClientState(const Config& config, Clock::time_point start)
    : config_(config), next_probe_(start + config.boot_delay), rng_(std::random_device{}()) {}

std::optional<PeerId> ClientState::select_server(const std::vector<PeerId>& candidates, Clock::time_point now) {
  // Forget servers whose throttle period is over.
  for (auto it = last_asked_.begin(); it != last_asked_.end();) {
    if (now - it->second >= config_.throttle_server_period) it = last_asked_.erase(it);
    else ++it;
  }
  std::vector<const PeerId*> free;
  for (const auto& c : candidates)
    if (!last_asked_.count(c)) free.push_back(&c);
  if (free.empty()) return std::nullopt;
  std::uniform_int_distribution<std::size_t> pick(0, free.size() - 1);
  const PeerId chosen = *free[pick(rng_)];
  last_asked_[chosen] = now;
  return chosen;
}

std::optional<StatusChanged> ClientState::on_outcome(const NatStatus& outcome, Clock::time_point now) {
  std::optional<StatusChanged> change;
  if (!std::holds_alternative<Unknown>(outcome)) {
    if (outcome == status_) {
      if (confidence_ < config_.confidence_max) ++confidence_;
    } else if (std::holds_alternative<Public>(outcome) && std::holds_alternative<Public>(status_)) {
      status_ = outcome;
    } else if (confidence_ > 0) {
      // With a confidence_max of 3 and Private held at 3, three Public outcomes lower the
      // confidence to 0 and the fourth flips the status, which then starts at 0.
      --confidence_;
    } else {
      change = StatusChanged{status_, outcome};
      status_ = outcome;
    }
  }
  const bool settled = !std::holds_alternative<Unknown>(status_) && confidence_ >= config_.confidence_max;
  next_probe_ = now + (settled ? config_.refresh_interval : config_.retry_interval);
  return change;
}

}  // namespace netstack::autonat

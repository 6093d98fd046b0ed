#include "src/p2p/content_sync_rounds.h"

#include <algorithm>

#include "src/services/content_sync_service.h"

namespace ostrel::p2p {

std::optional<std::uint64_t> ContentSyncRounds::bound(const Round& r) {
  std::optional<std::uint64_t> lowest = r.lowest_failed;
  for (const auto& [id, clock] : r.pending) lowest = std::min(lowest.value_or(clock), clock);
  if (!lowest) return r.target;
  if (*lowest == 0) return std::nullopt;
  return std::min(r.target, *lowest - 1);
}

void ContentSyncRounds::begin(const std::string& responder, const services::ManifestCheck& check) {
  if (check.wanted.empty()) {
    rounds_.erase(responder);
    return;
  }
  Round r;
  r.target = check.settled_clock;
  for (const auto& w : check.wanted) r.pending[w.post_id] = w.lamport_clock;
  r.raised = bound(r).value_or(0);
  rounds_[responder] = std::move(r);
}

std::optional<std::uint64_t> ContentSyncRounds::settle(const std::string& responder, std::string_view post_id) {
  auto it = rounds_.find(responder);
  if (it == rounds_.end()) return std::nullopt;
  auto& r = it->second;
  auto p = r.pending.find(post_id);
  if (p == r.pending.end()) return std::nullopt;
  r.pending.erase(p);
  const auto now = bound(r);
  const bool rose = now && *now > r.raised;
  if (rose) r.raised = *now;
  if (r.pending.empty()) rounds_.erase(it);
  if (rose) return now;
  return std::nullopt;
}

void ContentSyncRounds::fail(const std::string& responder, std::string_view post_id) {
  auto it = rounds_.find(responder);
  if (it == rounds_.end()) return;
  auto& r = it->second;
  auto p = r.pending.find(post_id);
  if (p == r.pending.end()) return;
  r.lowest_failed = std::min(r.lowest_failed.value_or(p->second), p->second);
  r.pending.erase(p);
  if (r.pending.empty()) rounds_.erase(it);
}

std::optional<std::uint64_t> ContentSyncRounds::listed_clock(const std::string& responder,
                                                             std::string_view post_id) const {
  auto it = rounds_.find(responder);
  if (it == rounds_.end()) return std::nullopt;
  auto p = it->second.pending.find(post_id);
  if (p == it->second.pending.end()) return std::nullopt;
  return p->second;
}

}  // namespace ostrel::p2p

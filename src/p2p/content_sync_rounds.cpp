/*
 * Tracks, per responder, which requested posts are still open, and turns each settled or failed
 * post into a decision on whether to store a new cursor. begin() fills a round, settle() and
 * fail() take posts out of it through take(), and bound() works out from the clocks that remain
 * how far the cursor may rise. A call for a responder or post with no open entry changes nothing
 * and returns an empty result, so a late or repeated outcome is ignored.
 */
#include "src/p2p/content_sync_rounds.h"

#include <algorithm>

#include "src/services/content_sync_service.h"

namespace ostrel::p2p {

// With target 50 and clocks 10 and 20 pending the bound is 9; once 10 settles it is 19, and with
// nothing pending or failed it is 50. A lowest clock of 0 has nothing below it, so there is no
// bound.
std::optional<std::uint64_t> ContentSyncRounds::bound(const Round& r) {
  std::optional<std::uint64_t> lowest = r.lowest_failed;
  if (!r.pending_clocks.empty()) lowest = std::min(lowest.value_or(*r.pending_clocks.begin()), *r.pending_clocks.begin());
  if (!lowest) return r.target;
  if (*lowest == 0) return std::nullopt;
  return std::min(r.target, *lowest - 1);
}

bool ContentSyncRounds::take(Round& r, std::string_view post_id, std::uint64_t* clock) {
  auto p = r.pending.find(post_id);
  if (p == r.pending.end()) return false;
  *clock = p->second;
  // Erases one entry by iterator: two posts may share a clock, and erasing by value would drop
  // both.
  r.pending_clocks.erase(r.pending_clocks.find(p->second));
  if (auto m = r.media.find(post_id); m != r.media.end()) r.media.erase(m);
  r.pending.erase(p);
  return true;
}

void ContentSyncRounds::begin(const std::string& responder, const services::ManifestCheck& check) {
  if (check.wanted.empty()) {
    rounds_.erase(responder);
    return;
  }
  Round r;
  r.target = check.settled_clock;
  for (const auto& w : check.wanted) {
    // A post listed twice keeps the clock listed last; the earlier one leaves pending_clocks so
    // that the two containers stay in step.
    if (auto [it, added] = r.pending.emplace(w.post_id, w.lamport_clock); !added) {
      r.pending_clocks.erase(r.pending_clocks.find(it->second));
      it->second = w.lamport_clock;
    }
    r.pending_clocks.insert(w.lamport_clock);
    if (!w.media_hashes.empty()) r.media[w.post_id] = w.media_hashes;
  }
  r.raised = r.written = bound(r).value_or(0);
  rounds_[responder] = std::move(r);
}

std::optional<std::uint64_t> ContentSyncRounds::settle(const std::string& responder, std::string_view post_id) {
  auto it = rounds_.find(responder);
  if (it == rounds_.end()) return std::nullopt;
  auto& r = it->second;
  std::uint64_t clock = 0;
  if (!take(r, post_id, &clock)) return std::nullopt;
  ++r.settled_since_write;
  if (const auto now = bound(r); now && *now > r.raised) r.raised = *now;
  const bool ended = r.pending.empty();
  std::optional<std::uint64_t> write;
  if (r.raised > r.written && (ended || r.settled_since_write >= settles_per_write_)) {
    write = r.written = r.raised;
    r.settled_since_write = 0;
  }
  if (ended) rounds_.erase(it);
  return write;
}

std::optional<std::uint64_t> ContentSyncRounds::fail(const std::string& responder, std::string_view post_id) {
  auto it = rounds_.find(responder);
  if (it == rounds_.end()) return std::nullopt;
  auto& r = it->second;
  std::uint64_t clock = 0;
  if (!take(r, post_id, &clock)) return std::nullopt;
  // The clock only moves from pending to failed, so the bound, and with it raised, does not change
  // here.
  r.lowest_failed = std::min(r.lowest_failed.value_or(clock), clock);
  if (!r.pending.empty()) return std::nullopt;
  const std::optional<std::uint64_t> write =
      r.raised > r.written ? std::optional<std::uint64_t>(r.raised) : std::nullopt;
  rounds_.erase(it);
  return write;
}

std::optional<std::uint64_t> ContentSyncRounds::listed_clock(const std::string& responder,
                                                             std::string_view post_id) const {
  auto it = rounds_.find(responder);
  if (it == rounds_.end()) return std::nullopt;
  auto p = it->second.pending.find(post_id);
  if (p == it->second.pending.end()) return std::nullopt;
  return p->second;
}

std::vector<std::string> ContentSyncRounds::listed_media(const std::string& responder,
                                                         std::string_view post_id) const {
  auto it = rounds_.find(responder);
  if (it == rounds_.end()) return {};
  auto m = it->second.media.find(post_id);
  if (m == it->second.media.end()) return {};
  return m->second;
}

}  // namespace ostrel::p2p

/*
 * Works out the pause after a failed accept and, through a rate-limited counter, whether that
 * failure gets a log line.
 */
#include "netstack/core/accept_backoff.h"

#include <algorithm>
#include <utility>

namespace netstack {

std::optional<std::uint64_t> CountedLogLimit::count() {
  ++unwritten_;
  const auto now = now_();
  if (last_line_ && now - *last_line_ < interval_) return std::nullopt;
  last_line_ = now;
  return std::exchange(unwritten_, 0);
}

AcceptBackoff::Failure AcceptBackoff::failed() {
  // Taken before the doubling, so successive pauses run 100, 200, 400, 800, then 1000 ms.
  Failure f{next_pause_, log_.count()};
  next_pause_ = std::min(next_pause_ * 2, kLongestPause);
  return f;
}

}  // namespace netstack

#include "src/logging/log_rate_limiter.h"

#include <fmt/format.h>

namespace ostrel::logging {

LogRateLimiter::Decision LogRateLimiter::admit_entry(Entry& entry, SteadyTime now,
                                                     std::chrono::steady_clock::duration interval) {
  if (now - entry.window_start < interval) {
    ++entry.left_out;
    return {};
  }
  const Decision decision{true, entry.left_out};
  entry.window_start = now;
  entry.left_out = 0;
  return decision;
}

LogRateLimiter::Decision LogRateLimiter::admit(std::string_view peer, std::string_view kind) {
  const SteadyTime now = options_.clock();
  std::string key;
  key.reserve(peer.size() + 1 + kind.size());
  key.append(peer).push_back('\0');
  key.append(kind);

  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(key); it != entries_.end()) return admit_entry(it->second, now, options_.interval);
  if (entries_.size() >= options_.max_keys && now - last_sweep_ >= options_.interval) {
    drop_quiet_entries(now);
    last_sweep_ = now;
  }
  if (entries_.size() < options_.max_keys) {
    entries_.emplace(std::move(key), Entry{now, 0});
    return {true, 0};
  }
  // The table is full of peers heard from within the interval: this peer
  // shares one entry per kind with every other peer past the bound.
  return admit_entry(shared_entry(kind, now), now, options_.interval);
}

LogRateLimiter::Entry& LogRateLimiter::shared_entry(std::string_view kind, SteadyTime now) {
  // Kinds are constants of the code, so this table stays small; the bound
  // only guards against a caller passing varying text.
  auto it = shared_.find(std::string(kind));
  if (it == shared_.end()) {
    const std::string key(shared_.size() < options_.max_keys ? kind : std::string_view{});
    // A new entry lets its first line through.
    it = shared_.try_emplace(key, Entry{now - options_.interval, 0}).first;
  }
  return it->second;
}

void LogRateLimiter::drop_quiet_entries(SteadyTime now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.window_start < options_.interval) {
      ++it;
      continue;
    }
    // Lines already left out are still reported, by the kind's shared entry.
    if (it->second.left_out > 0) {
      const std::string_view key = it->first;
      shared_entry(key.substr(key.find('\0') + 1), now).left_out += it->second.left_out;
    }
    it = entries_.erase(it);
  }
}

std::size_t LogRateLimiter::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size() + shared_.size();
}

LogRateLimiter& peer_log_limiter() {
  // Never destroyed: lines may be logged while the process exits.
  static LogRateLimiter* limiter = new LogRateLimiter;
  return *limiter;
}

std::string with_left_out(std::string message, std::uint64_t left_out) {
  if (left_out == 0) return message;
  fmt::format_to(std::back_inserter(message), " ({} similar {} left out)", left_out,
                 left_out == 1 ? "line" : "lines");
  return message;
}

}  // namespace ostrel::logging

/*
 * Keeps one expiry per (peer, address) pair in a map; the owner calls add() for announcements,
 * sleeps until next_expiry(), then calls expire() to collect what is due.
 */
#include "netstack/discovery/mdns/mdns_peer_cache.h"

namespace netstack::mdns {

std::vector<PeerAddress> PeerCache::add(std::span<const Announcement> announcements, Clock::time_point now) {
  std::vector<PeerAddress> fresh;
  for (const auto& a : announcements) {
    Key key{a.entry.peer, a.entry.address};
    const auto expiry = now + a.ttl;
    // Known pairs are handled before the capacity test, so a full cache still refreshes and
    // withdraws them. The latest time-to-live wins, even a shorter one.
    if (auto it = entries_.find(key); it != entries_.end()) {
      it->second = expiry;
      continue;
    }
    if (a.ttl.count() == 0 || entries_.size() >= capacity_) continue;
    entries_.emplace(std::move(key), expiry);
    fresh.push_back(a.entry);
  }
  return fresh;
}

std::vector<PeerAddress> PeerCache::expire(Clock::time_point now) {
  std::vector<PeerAddress> gone;
  for (auto it = entries_.begin(); it != entries_.end();) {
    // The bound is inclusive so that a pair withdrawn with a time-to-live of 0, whose expiry
    // equals now, goes at once.
    if (it->second <= now) {
      gone.push_back(PeerAddress{it->first.first, it->first.second});
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

std::optional<Clock::time_point> PeerCache::next_expiry() const {
  std::optional<Clock::time_point> earliest;
  for (const auto& [key, expiry] : entries_) {
    if (!earliest || expiry < *earliest) earliest = expiry;
  }
  return earliest;
}

std::vector<PeerAddress> PeerCache::entries() const {
  std::vector<PeerAddress> out;
  out.reserve(entries_.size());
  for (const auto& [key, expiry] : entries_) out.push_back(PeerAddress{key.first, key.second});
  return out;
}

}  // namespace netstack::mdns

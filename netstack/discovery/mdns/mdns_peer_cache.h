// The (peer, address) pairs discovered so far and when each expires.
// Pure state: the caller passes the time in. Not thread-safe; one owner.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "netstack/discovery/mdns/mdns.h"
#include "netstack/discovery/mdns/mdns_records.h"

namespace netstack::mdns {

class PeerCache {
 public:
  explicit PeerCache(std::size_t capacity = kMaxCachedAddresses) : capacity_(capacity) {}

  // Records the announcements; returns the pairs not known before. A known
  // pair gets its new expiry; a time-to-live of 0 makes it expire now. New
  // pairs past the capacity are dropped.
  std::vector<PeerAddress> add(std::span<const Announcement> announcements, Clock::time_point now);

  // Removes and returns the pairs whose expiry is at or before `now`.
  std::vector<PeerAddress> expire(Clock::time_point now);

  // The earliest expiry, for the caller's timer.
  std::optional<Clock::time_point> next_expiry() const;

  std::vector<PeerAddress> entries() const;
  std::size_t size() const { return entries_.size(); }

 private:
  using Key = std::pair<PeerId, Multiaddr>;
  std::size_t capacity_;
  std::map<Key, Clock::time_point> entries_;
};

}  // namespace netstack::mdns

// Lines about strangers (peers that are neither contacts nor relays) share
// one budget, whatever their peer ids: a stranger's connection, its
// departure, its pings and its identify are written a few times a minute in
// all, and the lines left out are reported by one count line a minute.
// Lines about contacts and relays are written as before.
//
//   OSTREL_ABOUT_PEER(Level::Info, kLog, strangers, peer, "connected",
//                     "Connected to peer: {}", peer);
//
// The known peers are kept here by the network service: the contacts, read
// from the store now and then, and the relays it was given.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "src/logging/log.h"
#include "src/logging/log_rate_limiter.h"
#include "src/logging/shared_log_budget.h"

namespace ostrel::p2p {

class StrangerLog {
 public:
  explicit StrangerLog(logging::SharedLogBudget::Options budget = {}) : budget_(std::move(budget)) {}

  // Replaces the contacts known so far.
  void set_contacts(std::set<std::string, std::less<>> peers);
  void add_relay(std::string peer);
  bool is_stranger(std::string_view peer) const;
  bool is_relay(std::string_view peer) const;

  // Counts one line about a stranger; writes the count of an ended window
  // first, on `target`. Answers whether the line itself is written.
  bool admit(std::string_view target);
  // Writes the count of an ended window, if lines were left out in it.
  void flush(std::string_view target);

  std::chrono::steady_clock::duration interval() const { return budget_.interval(); }

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> contacts_;
  std::set<std::string, std::less<>> relays_;
  logging::SharedLogBudget budget_;
};

// "N more lines about strangers suppressed".
std::string strangers_suppressed_text(std::uint64_t count);

// The stranger log's interval from its setting (milliseconds, 100 at the
// least); one minute when it is absent or not a positive number.
std::chrono::milliseconds stranger_log_interval(const char* setting);
inline constexpr const char* kStrangerLogIntervalEnvVar = "OSTREL_STRANGER_LOG_INTERVAL_MS";

}  // namespace ostrel::p2p

// A line caused by `peer`: through the strangers' shared budget when it is a
// stranger, else through the per-peer limit of `kind`, or unlimited when
// `kind` is empty.
#define OSTREL_ABOUT_PEER(level, target, strangers, peer, kind, ...)                                 \
  do {                                                                                               \
    if (!::ostrel::logging::enabled(level, target)) break;                                           \
    if ((strangers).is_stranger(peer)) {                                                             \
      if ((strangers).admit(target)) {                                                               \
        ::ostrel::logging::write(level, target, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__));     \
      }                                                                                              \
    } else if (std::string_view(kind).empty()) {                                                     \
      OSTREL_LOG(level, target, __VA_ARGS__);                                                        \
    } else {                                                                                         \
      OSTREL_PEER_LOG(level, target, peer, kind, __VA_ARGS__);                                       \
    }                                                                                                \
  } while (0)

// Keeps lines that remote peers cause from filling the log. For each
// (peer, kind) at most one line a minute is written; the lines left out in
// between are counted, and the next line that passes ends with that count:
//
//   OSTREL_PEER_INFO(kLog, peer.to_base58(), "identity-request",
//                    "Identity request from {}", peer.to_base58());
//   ... "Identity request from 12D3... (41 similar lines left out)"
//
// Use the OSTREL_PEER_* macros for every line whose cause is a message,
// request, stream or connection of another peer, at any level. `peer` is the
// remote peer id as text; `kind` is a constant of the calling code naming what
// happened ("inbound-request", "bad-record"), never text from the peer.
//
// The table of (peer, kind) keys is bounded: when it is full, keys not seen
// for a minute are dropped, and lines of further new peers share one entry
// per kind, so peers with fresh ids still get one line a minute together.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "src/logging/log.h"

namespace ostrel::logging {

class LogRateLimiter {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  struct Options {
    std::chrono::steady_clock::duration interval = std::chrono::minutes(1);
    std::size_t max_keys = 4096;  // (peer, kind) entries kept at most
    std::function<SteadyTime()> clock = [] { return std::chrono::steady_clock::now(); };
  };

  // Whether to write the line, and how many lines of its key were left out
  // since the last one written.
  struct Decision {
    bool write = false;
    std::uint64_t left_out = 0;
    explicit operator bool() const { return write; }
  };

  LogRateLimiter() : LogRateLimiter(Options{}) {}
  explicit LogRateLimiter(Options options) : options_(std::move(options)) {}

  // Counts one line of (peer, kind). Thread-safe.
  Decision admit(std::string_view peer, std::string_view kind);

  // Entries held now (keys of known peers plus shared entries).
  std::size_t size() const;

 private:
  struct Entry {
    SteadyTime window_start;
    std::uint64_t left_out = 0;
  };

  static Decision admit_entry(Entry& entry, SteadyTime now, std::chrono::steady_clock::duration interval);
  void drop_quiet_entries(SteadyTime now);
  Entry& shared_entry(std::string_view kind, SteadyTime now);

  Options options_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;  // key: peer '\0' kind
  std::unordered_map<std::string, Entry> shared_;   // key: kind, for peers past the table's bound
  SteadyTime last_sweep_{};
};

// The limiter behind the OSTREL_PEER_* macros; lives until the process ends.
LogRateLimiter& peer_log_limiter();

// `message` followed by " (N similar lines left out)" when N > 0.
std::string with_left_out(std::string message, std::uint64_t left_out);

}  // namespace ostrel::logging

#define OSTREL_PEER_LOG(level, target, peer, kind, ...)                                                      \
  do {                                                                                                       \
    if (::ostrel::logging::enabled(level, target)) {                                                         \
      if (const auto ostrel_permit_ = ::ostrel::logging::peer_log_limiter().admit(peer, kind)) {             \
        ::ostrel::logging::write(level, target, __FILE__, __LINE__,                                          \
                                 ::ostrel::logging::with_left_out(::fmt::format(__VA_ARGS__),                \
                                                                  ostrel_permit_.left_out));                 \
      }                                                                                                      \
    }                                                                                                        \
  } while (0)

#define OSTREL_PEER_ERROR(target, peer, kind, ...) \
  OSTREL_PEER_LOG(::ostrel::logging::Level::Error, target, peer, kind, __VA_ARGS__)
#define OSTREL_PEER_WARN(target, peer, kind, ...) \
  OSTREL_PEER_LOG(::ostrel::logging::Level::Warn, target, peer, kind, __VA_ARGS__)
#define OSTREL_PEER_INFO(target, peer, kind, ...) \
  OSTREL_PEER_LOG(::ostrel::logging::Level::Info, target, peer, kind, __VA_ARGS__)
#define OSTREL_PEER_DEBUG(target, peer, kind, ...) \
  OSTREL_PEER_LOG(::ostrel::logging::Level::Debug, target, peer, kind, __VA_ARGS__)

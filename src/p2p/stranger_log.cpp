/*
 * Keeps two sets of known peers under one mutex and sends the lines about everyone else through
 * one shared budget. A caller asks is_stranger first and, for a stranger, admit, which may write
 * the count of suppressed lines before it answers. flush reports such a count without waiting for
 * another stranger's line.
 */
#include "src/p2p/stranger_log.h"

#include <algorithm>

#include <fmt/format.h>

#include "src/platform/environment.h"

namespace ostrel::p2p {

void StrangerLog::set_contacts(std::set<std::string, std::less<>> peers) {
  std::lock_guard lock(mutex_);
  contacts_ = std::move(peers);
}

void StrangerLog::add_relay(std::string peer) {
  std::lock_guard lock(mutex_);
  relays_.insert(std::move(peer));
}

bool StrangerLog::is_stranger(std::string_view peer) const {
  std::lock_guard lock(mutex_);
  return !contacts_.contains(peer) && !relays_.contains(peer);
}

bool StrangerLog::is_relay(std::string_view peer) const {
  std::lock_guard lock(mutex_);
  return relays_.contains(peer);
}

bool StrangerLog::admit(std::string_view target) {
  const auto decision = budget_.admit();
  if (decision.left_out_before > 0 && logging::enabled(logging::Level::Info, target)) {
    logging::write(logging::Level::Info, target, __FILE__, __LINE__,
                   strangers_suppressed_text(decision.left_out_before));
  }
  return decision.write;
}

void StrangerLog::flush(std::string_view target) {
  const auto left_out = budget_.flush();
  if (left_out && logging::enabled(logging::Level::Info, target)) {
    logging::write(logging::Level::Info, target, __FILE__, __LINE__, strangers_suppressed_text(*left_out));
  }
}

std::string strangers_suppressed_text(std::uint64_t count) {
  return fmt::format("{} more {} about strangers suppressed", count, count == 1 ? "line" : "lines");
}

std::chrono::milliseconds stranger_log_interval(const char* setting) {
  constexpr std::chrono::milliseconds kDefault = std::chrono::minutes(1);
  // whole_number refuses signs, spaces and units, so "500ms" and "-1" end in the default just as
  // "0" does.
  const auto ms = setting ? platform::whole_number(setting) : std::nullopt;
  if (!ms || *ms == 0) return kDefault;
  // The contacts are read again twice an interval: not more often than this.
  constexpr std::uint32_t kShortestMs = 100;
  // A setting of 50 is raised to 100 ms, while 250 stays 250.
  return std::chrono::milliseconds(std::max(*ms, kShortestMs));
}

}  // namespace ostrel::p2p

#include "src/platform/open_files.h"

#include <sys/resource.h>

#include <atomic>

namespace ostrel::platform {
namespace {

// The soft limit before the first raise; RLIM_INFINITY until then.
std::atomic<rlim_t> given_soft_limit{RLIM_INFINITY};
std::atomic<bool> raised{false};

}  // namespace

std::optional<std::uint64_t> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    const rlim_t given = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    // A refusal leaves the limit as it was.
    if (::setrlimit(RLIMIT_NOFILE, &limit) == 0 && !raised.exchange(true)) given_soft_limit = given;
  }
  return open_file_limit();
}

std::optional<std::uint64_t> open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

void restore_given_open_file_limit() {
  if (!raised) return;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = given_soft_limit;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace ostrel::platform

// The process's bound on open descriptors (RLIMIT_NOFILE).
#pragma once

#include <cstdint>
#include <optional>

namespace ostrel::platform {

// Raises the soft limit to the hard limit; answers the soft limit in force
// afterwards (nothing when it is unlimited). Called once at start, before
// any thread starts.
std::optional<std::uint64_t> raise_open_file_limit();

// The soft limit in force (nothing when it is unlimited).
std::optional<std::uint64_t> open_file_limit();

}  // namespace ostrel::platform

// The process's bound on open descriptors (RLIMIT_NOFILE).
#pragma once

#include <cstdint>
#include <optional>

namespace ostrel::platform {

// Raises the soft limit to the hard limit; answers the soft limit in force
// afterwards (nothing when it is unlimited). The soft limit found by the
// first call is kept as the one the program was given. Called once at
// start, before any thread starts.
std::optional<std::uint64_t> raise_open_file_limit();

// The soft limit in force (nothing when it is unlimited).
std::optional<std::uint64_t> open_file_limit();

// Puts back the soft limit the program was given, when it was raised.
// Only a system call: safe between fork and exec.
void restore_given_open_file_limit();

}  // namespace ostrel::platform

// Starting the program again in place of the running process: the same
// executable and arguments, with the environment changed as asked; and
// starting other programs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace ostrel::platform {

// `environment` ("NAME=value" entries) with `name` set to `value`, or
// removed when `value` is none; other entries keep their order.
std::vector<std::string> environment_with(const std::vector<std::string>& environment, const std::string& name,
                                          const std::optional<std::string>& value);

// This process's environment as "NAME=value" entries.
std::vector<std::string> current_environment();

// Replaces the process image with this executable, `args` (argv[0]
// included) and `environment`. Every descriptor above 2 is closed in the new
// image. Returns only on failure.
std::error_code reexecute(const std::vector<std::string>& args, const std::vector<std::string>& environment);

// Starts `args[0]` (looked up in PATH unless it holds a slash) with `args`
// and this process's environment, under the open-file limit the program was
// given, not the one it raised. Sets `pid` to the child's; the caller reaps
// it. ENOENT when no such program is found.
std::error_code spawn_program(const std::vector<std::string>& args, pid_t& pid);

// Marks each open descriptor from `first` on close-on-exec, as
// /proc/self/fd lists them; answers how many were listed, or nothing when
// the list cannot be read.
std::optional<std::size_t> mark_listed_close_on_exec(int first);

}  // namespace ostrel::platform

// Starting the program again in place of the running process: the same
// executable and arguments, with the environment changed as asked.
#pragma once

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

}  // namespace ostrel::platform

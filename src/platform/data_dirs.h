// Where the per-user application data lives on this system.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/platform/environment.h"

namespace ostrel::platform {

// The home folder of the user running the program, from the password
// database (used when HOME is unset or empty).
std::optional<std::filesystem::path> password_database_home();

// The per-user application data folder for `identifier`:
// $XDG_DATA_HOME/<identifier> when XDG_DATA_HOME is an absolute path, else
// <home>/.local/share/<identifier>, the home from HOME or else from
// `home_fallback`. None when no home folder can be found.
std::optional<std::filesystem::path> app_data_dir(
    std::string_view identifier, const Environment& env,
    const std::function<std::optional<std::filesystem::path>()>& home_fallback = password_database_home);

}  // namespace ostrel::platform

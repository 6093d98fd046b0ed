// Start-up, first half: the profile, the folders every file of the program
// lives in, logging and log cleanup, the window title. The second half of
// set-up (database, services, shared state) continues from StartupContext.
//
// Folders, with the application data folder A = $XDG_DATA_HOME/io.ostrel.desktop
// (or ~/.local/share/io.ostrel.desktop):
//   A/logs            log files, shared by every profile
//   A/accounts.json   accounts registry, shared by every profile
//   D                 data folder: $OSTREL_DATA_DIR when set (the profile is then
//                     not consulted), else A/profile-<name> with a profile, else A
//   D/ostrel.db       database
#pragma once

#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/app/app_config.h"
#include "src/platform/environment.h"

namespace ostrel::app {

class Shell;

// Log target of start-up and set-up.
inline constexpr std::string_view kAppTarget = "ostrel_lib";
inline constexpr std::size_t kLogFilesKept = 5;

struct LaunchOptions {
  bool headless = false;          // --headless: no window even with a display
  std::vector<std::string> args;  // every argument after the program name, in order
};

// What the command line asks for before anything starts.
enum class LaunchAction {
  Run,
  Help,     // --help: the synopsis on standard output, status 0
  Version,  // --version: the version on standard output, status 0
  Misuse,   // an unknown option or a missing or bad value: status 2
};

struct LaunchCheck {
  LaunchAction action = LaunchAction::Run;
  std::string problem;  // with Misuse: what is wrong, for standard error
};

// Reads the options in order: --help or --version decides at once; an
// unknown option, "--port" without a value or with one that is not a port
// number is a misuse. Other arguments (links) are left to the run.
LaunchCheck check_command_line(int argc, const char* const* argv);

// A port number (0 to 65535) written in full in decimal, else nothing: the
// value of "--port".
std::optional<std::uint16_t> port_value(std::string_view text);

// The usage lines --help prints.
std::string_view synopsis();

LaunchOptions parse_launch_options(int argc, const char* const* argv);

// Whether to open a window: not asked to run headless and a display is there.
bool wants_window(const LaunchOptions& options, const platform::Environment& env);

// 1 to 64 characters of A-Z, a-z, 0-9, '_' and '-' (the name becomes part of a path).
bool is_valid_profile_name(std::string_view name);

// The profile named by OSTREL_PROFILE; none when unset or empty. Throws
// FatalError when the value is not a valid profile name.
std::optional<std::string> read_profile(const platform::Environment& env);

// "Ostrel - <profile>" with a profile; none leaves the configured title.
std::optional<std::string> window_title_for(const std::optional<std::string>& profile);

// The data folder (see the table above); nothing is created.
std::filesystem::path resolve_data_dir(const platform::Environment& env, const std::filesystem::path& app_data_dir,
                                       const std::optional<std::string>& profile);

// Creates the data folder with its parents and returns the database path in
// it. Throws FatalError "Failed to create data directory: ..." on failure.
std::filesystem::path resolve_database_path(const platform::Environment& env,
                                            const std::filesystem::path& app_data_dir,
                                            const std::optional<std::string>& profile);

// Everything start-up resolved, handed to the second half of set-up and to
// the shell's event loop.
struct StartupContext {
  AppConfig config;
  LaunchOptions options;
  std::optional<std::string> profile;
  std::filesystem::path app_data_dir;
  std::filesystem::path log_dir;        // shared state logDir
  std::filesystem::path accounts_path;  // A/accounts.json
  std::filesystem::path data_dir;
  std::filesystem::path database_path;
  bool data_dir_overridden = false;  // OSTREL_DATA_DIR chose the data folder
};

// The first half of set-up: application data folder, logging, log cleanup,
// the start line, the window title, the database path. Throws FatalError.
StartupContext setup_app(AppConfig config, LaunchOptions options, std::optional<std::string> profile, Shell& shell,
                         const platform::Environment& env);

}  // namespace ostrel::app

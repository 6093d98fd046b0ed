/*
 * Turns the command line and the environment into the StartupContext that the rest of set-up works
 * from. check_command_line judges the arguments and touches nothing else; parse_launch_options
 * collects them and reports no error, so bad options are caught only by the check. setup_app then
 * resolves the folders, starts logging, titles the window and creates the data folder, in an order
 * where later steps use earlier results. Failures the program cannot start with are thrown as
 * FatalError.
 */
#include "src/app/startup.h"

#include <charconv>
#include <cstdio>

#include <fmt/format.h>

#include "src/app/app_error.h"
#include "src/app/fatal_error.h"
#include "src/app/shell.h"
#include "src/logging/log.h"
#include "src/logging/log_cleanup.h"
#include "src/platform/data_dirs.h"

namespace ostrel::app {
namespace fs = std::filesystem;

namespace {

// A value as it can be shown safely on a terminal: quoted, with control
// characters and bytes that are not printable ASCII escaped.
std::string shown(std::string_view value) {
  std::string out = "\"";
  // Taken as unsigned so that bytes from 0x80 up print as two hex digits: a two-byte é comes out
  // as \xc3\xa9, a newline as \x0a.
  for (const unsigned char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::string_view synopsis() {
  return "Usage: ostrel [--headless [--port N]] [ostrel://link]\n"
         "       ostrel --help | --version\n"
         "\n"
         "  --headless   run without a window; the interface is served on 127.0.0.1\n"
         "  --port N     with --headless: the port of the interface\n"
         "  --help       print this text and exit\n"
         "  --version    print the version and exit\n";
}

// The whole text must be digits: from_chars stops at the first other character, and a blank or a
// sign in front makes it fail. "65536" parses but is out of range, "080" gives 80, and an empty
// text fails.
std::optional<std::uint16_t> port_value(std::string_view text) {
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// The first argument that decides wins: "--help --bogus" asks for help, "--bogus --help" is a
// misuse.
LaunchCheck check_command_line(int argc, const char* const* argv) {
  const auto misuse = [](std::string problem) { return LaunchCheck{LaunchAction::Misuse, std::move(problem)}; };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") return {LaunchAction::Help, {}};
    if (arg == "--version") return {LaunchAction::Version, {}};
    if (arg == "--headless") continue;
    if (arg == "--port" || arg.starts_with("--port=")) {
      std::string_view value;
      if (arg == "--port") {
        if (i + 1 >= argc) return misuse("option --port needs a value");
        // Stepping over the value keeps the loop from reading it as an option: "--port --help" is
        // a bad port value, not a call for help.
        value = argv[++i];
      } else {
        // Cuts the 7 characters of "--port="; with nothing after them the value is empty, which
        // port_value refuses.
        value = arg.substr(7);
      }
      if (!port_value(value)) return misuse(fmt::format("invalid --port value: {}", shown(value)));
      continue;
    }
    if (arg.starts_with("-")) return misuse(fmt::format("unknown option: {}", shown(arg)));
  }
  return {};
}

// Recognised options stay in args as well, next to the links, so later readers such as port_option
// can search the full list.
LaunchOptions parse_launch_options(int argc, const char* const* argv) {
  LaunchOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--headless") options.headless = true;
    options.args.push_back(arg);
  }
  return options;
}

// A display variable that is set but empty counts as absent.
bool wants_window(const LaunchOptions& options, const platform::Environment& env) {
  if (options.headless) return false;
  const auto display = env("DISPLAY");
  const auto wayland = env("WAYLAND_DISPLAY");
  return (display && !display->empty()) || (wayland && !wayland->empty());
}

// The ranges are spelled out because isalnum depends on the locale. Without '/' and '.', the name
// stays a single folder name when resolve_data_dir appends it.
bool is_valid_profile_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> read_profile(const platform::Environment& env) {
  auto value = env("OSTREL_PROFILE");
  if (!value || value->empty()) return std::nullopt;
  // A bad name stops the start; treating it as no profile would open the data folder of a run
  // without one.
  if (!is_valid_profile_name(*value)) {
    throw FatalError(fmt::format(
        "Invalid profile name in OSTREL_PROFILE: {} (use 1 to 64 letters, digits, '_' or '-')", shown(*value)));
  }
  return value;
}

std::optional<std::string> window_title_for(const std::optional<std::string>& profile) {
  if (!profile) return std::nullopt;
  return "Ostrel - " + *profile;
}

fs::path resolve_data_dir(const platform::Environment& env, const fs::path& app_data_dir,
                          const std::optional<std::string>& profile) {
  if (auto dir = platform::env_text(env, "OSTREL_DATA_DIR")) return fs::path(*dir);
  if (profile) return app_data_dir / ("profile-" + *profile);
  return app_data_dir;
}

fs::path resolve_database_path(const platform::Environment& env, const fs::path& app_data_dir,
                               const std::optional<std::string>& profile) {
  const fs::path data_dir = resolve_data_dir(env, app_data_dir, profile);
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  // The error code is tested, not the return value, which is also false when the folder exists
  // already.
  if (ec) throw FatalError("Failed to create data directory: " + IoError::from(ec).message);
  return data_dir / "ostrel.db";
}

StartupContext setup_app(AppConfig config, LaunchOptions options, std::optional<std::string> profile, Shell& shell,
                         const platform::Environment& env) {
  StartupContext ctx;
  auto app_data_dir = platform::app_data_dir(config.identifier, env);
  if (!app_data_dir) {
    throw FatalError("Failed to get app data directory: HOME is not set and the password database has no home folder");
  }
  ctx.app_data_dir = std::move(*app_data_dir);
  ctx.log_dir = ctx.app_data_dir / "logs";
  ctx.accounts_path = ctx.app_data_dir / "accounts.json";

  logging::LogConfig log_config;
  log_config.log_dir = ctx.log_dir;
  log_config.max_files = kLogFilesKept;
  log_config.console_output = false;
  log_config.file_output = true;
  log_config.json_format = true;
  // Logging that cannot start is fatal, while a failed clean-up below is only reported on standard
  // error and the start goes on.
  if (auto installed = logging::init_logging(log_config); !installed) throw FatalError(installed.error().text);

  if (auto cleaned = logging::cleanup_old_logs(ctx.log_dir, kLogFilesKept); !cleaned) {
    std::fprintf(stderr, "Could not clean up old logs: %s\n", cleaned.error().text().c_str());
  }

  if (profile) {
    OSTREL_INFO(kAppTarget, "Starting Ostrel with profile: {}", *profile);
  } else {
    OSTREL_INFO(kAppTarget, "Starting Ostrel...");
  }
  if (auto title = window_title_for(profile)) shell.set_main_window_title(*title);

  ctx.database_path = resolve_database_path(env, ctx.app_data_dir, profile);
  // Taken from the database path, so both name the folder that was just created.
  ctx.data_dir = ctx.database_path.parent_path();
  ctx.data_dir_overridden = platform::env_text(env, "OSTREL_DATA_DIR").has_value();
  OSTREL_INFO(kAppTarget, "Database path: {}", ctx.database_path.string());

  // Moved last: the steps above still read the identifier and the profile.
  ctx.config = std::move(config);
  ctx.options = std::move(options);
  ctx.profile = std::move(profile);
  return ctx;
}

}  // namespace ostrel::app

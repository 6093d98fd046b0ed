// The application configuration: constants of the build from which the shell
// opens its window, names its data folder, accepts deep links and checks for
// updates. Built once at start-up and only read afterwards.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace ostrel::app {

// The one window the shell opens. Sizes are device-independent pixels.
struct WindowSettings {
  std::string_view label = "main";
  bool create = true;                   // opened at start
  std::string_view url = "index.html";  // the page shell of the embedded assets
  std::string_view title = "Ostrel";
  double width = 1200, height = 800;
  double min_width = 800, min_height = 600;
  std::optional<double> max_width, max_height;  // none: no largest size
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false;
  bool focus = true;
  bool visible = true;
  bool decorations = true;
  bool zoom_hotkeys_enabled = false;
  bool incognito = false;  // the interface's local storage persists between runs
};

struct AppConfig {
  std::string_view product_name = "Ostrel";
  std::string_view version = "1.3.0";
  std::string_view identifier = "io.ostrel.desktop";  // names the application data folder
  std::string_view description =
      "A decentralized P2P chat application with local-first data and permission-based sharing";
  std::string_view deep_link_scheme = "ostrel";
  WindowSettings window;
  // The update manifest address and the key its signatures are checked
  // against: settings, unset in this build, so the update check reports that
  // no update is available.
  std::optional<std::string_view> updater_endpoint;
  std::optional<std::string_view> updater_pubkey;
};

// Assembles the configuration from the constants of the build.
AppConfig build_app_context();

// Runs build_app_context on a start-up thread with an 8 MiB stack and waits
// for it. Throws FatalError "unable to create thread with 8MiB stack: ..."
// when the thread cannot start; a failure while building writes a line to
// stderr and ends the process with status 101.
AppConfig build_context_on_thread();

inline constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;

// The same constants, for code that has no start-up context at hand.
const AppConfig& app_config();

}  // namespace ostrel::app

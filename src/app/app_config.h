// The application configuration: constants of the build from which the shell
// opens its window, names its data folder, accepts deep links and checks for
// updates. Built once at start-up and only read afterwards.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace ostrel::app {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  friend constexpr bool operator==(const SemVer&, const SemVer&) = default;
};

// "MAJOR.MINOR.PATCH": three decimal numbers without leading zeros; nothing
// for any other text.
constexpr std::optional<SemVer> parse_semver(std::string_view text) {
  std::array<std::uint64_t, 3> parts{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
    const std::size_t start = at;
    std::uint64_t value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      const auto digit = static_cast<std::uint64_t>(text[at] - '0');
      if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
      ++at;
    }
    if (at == start || (text[start] == '0' && at - start > 1)) return std::nullopt;
    parts[i] = value;
  }
  if (at != text.size()) return std::nullopt;
  return SemVer{parts[0], parts[1], parts[2]};
}

// For texts of the build: a malformed one stops the compilation here.
consteval SemVer semver_of_build(std::string_view text) {
  const auto version = parse_semver(text);
  if (!version) throw "the version text of the build is not MAJOR.MINOR.PATCH";
  return *version;
}

// The version text; the packaging reads it from this line.
inline constexpr std::string_view kVersionText = "1.3.0";
inline constexpr SemVer kVersion = semver_of_build(kVersionText);

// The default window icon: 16 x 16 pixels, 8-bit RGBA, rows top to bottom,
// compiled in from packaging/icons/16x16.rgba.
inline constexpr int kWindowIconSide = 16;
extern const std::array<std::uint8_t, kWindowIconSide * kWindowIconSide * 4> kDefaultWindowIcon;
// The authors line, a setting of the build (OSTREL_AUTHORS).
extern const std::string_view kAuthors;

struct PackageInfo {
  std::string_view name = "Ostrel";
  SemVer version = kVersion;
  std::string_view authors = kAuthors;
  std::string_view description =
      "A decentralized P2P chat application with local-first data and permission-based sharing";
  std::string_view package_name = "ostrel";
};

// The one window the shell opens. Sizes are device-independent pixels. The
// GTK window honours the size, minimum size, title, resizable and centred
// settings. Not applicable to it and left out: userAgent, dragDropEnabled, x,
// y, preventOverflow, focusable, transparent, alwaysOnBottom, alwaysOnTop,
// visibleOnAllWorkspaces, contentProtected, skipTaskbar, windowClassname,
// theme, titleBarStyle, trafficLightPosition, hiddenTitle, acceptFirstMouse,
// tabbingIdentifier, additionalBrowserArgs, shadow, windowEffects, parent,
// proxyUrl, browserExtensionsEnabled, useHttpsScheme, devtools,
// backgroundColor, backgroundThrottling, scriptsDisabled, allowLinkPreview,
// disableInputAccessoryView, dataDirectory, dataStoreIdentifier and
// scrollBarStyle (each at its default: the web view's own behaviour).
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

// The interface's build: its output folder (relative to the backend's
// project folder) becomes the embedded asset table; the development address
// is only for a development build, the built program serves the assets.
struct BuildSettings {
  std::string_view frontend_dist = "../dist";
  std::string_view dev_url = "http://localhost:1420/";
};

// Fields in assembly order: identity, window, build settings, security,
// bundle icons, facility settings, package information, default window icon.
struct AppConfig {
  std::string_view product_name = "Ostrel";
  std::string_view version = kVersionText;
  std::string_view identifier = "io.ostrel.desktop";  // names the application data folder
  std::string_view description =
      "A decentralized P2P chat application with local-first data and permission-based sharing";
  WindowSettings window;
  BuildSettings build;
  // No content security policy, for the built program or development.
  std::optional<std::string_view> content_security_policy;
  // Packaging inputs under packaging/, not read at run time (the macOS and
  // Windows icon files have no use here).
  std::array<std::string_view, 3> bundle_icons{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png"};
  std::string_view deep_link_scheme = "ostrel";
  // The update manifest address and the key its signatures are checked
  // against: settings, unset in this build, so the update check reports that
  // no update is available.
  std::optional<std::string_view> updater_endpoint;
  std::optional<std::string_view> updater_pubkey;
  PackageInfo package;
  std::span<const std::uint8_t> default_window_icon;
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

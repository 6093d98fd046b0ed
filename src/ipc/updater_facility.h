// The updater as a facility of the page, for this platform: no
// self-install. The check reads the update manifest "latest.json" from
// OSTREL_UPDATE_ENDPOINT (https; plain http only to this machine); without
// that setting or OSTREL_UPDATE_PUBKEY no update is offered. The download
// checks the package's minisign signature against OSTREL_UPDATE_PUBKEY and
// leaves the verified file in the Downloads folder; nothing is installed.
//
//   plugin:updater|check -> {currentVersion, version, date, body} or null
//   plugin:updater|download_and_install -> {installed: false, path, version}
//     progress on "ostrel:updater": {event: "Started", data: {contentLength}},
//     {event: "Progress", data: {chunkLength}}, {event: "Finished"}
//
// Manifest: {version, notes?, pub_date?, platforms: {"linux-x86_64": {url,
// signature}}}, at most 64 KiB. Failures are texts: "Failed to check for
// updates: <cause>", "Failed to install update: <cause>".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/ipc/command_table.h"

namespace ostrel::ipc {

inline constexpr std::size_t kMaxManifestBytes = 64 * 1024;
inline constexpr std::uint64_t kMaxPackageBytes = 512ull * 1024 * 1024;
inline constexpr std::string_view kUpdaterEvent = "ostrel:updater";
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

// Why a check or download failed, in words for the page.
struct UpdateFailure {
  UpdateFailure() = default;
  explicit UpdateFailure(std::string text) : cause(std::move(text)) {}
  std::string cause;
};

struct UpdateManifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
};

// Parses the manifest's text; the error names what is wrong.
boost::system::result<UpdateManifest, UpdateFailure> parse_update_manifest(std::string_view text);

// Compares dotted versions ("1.10.0" > "1.9.2"; a leading "v" ignored; a
// pre-release "-x" sorts before its release). None when either is not a
// version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// https to anywhere, http only to 127.0.0.1, [::1] or localhost.
bool is_allowed_update_url(std::string_view url);

void register_updater_facility(CommandTable& table);

}  // namespace ostrel::ipc

/*
 * Holds handlers that take their input from the Call, leave the work to the logging and platform
 * functions and turn the outcome into JSON or a failure. invite_base stands outside the anonymous
 * namespaces because the header declares it; get_invite_base applies it to the environment
 * variable.
 */
#include "src/commands/system/system_commands.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "src/ipc/json_text.h"
#include "src/logging/log_cleanup.h"
#include "src/logging/log_export.h"
#include "src/platform/downloads_folder.h"

namespace ostrel::commands {
namespace {

using ipc::Call;
using ipc::CommandFailure;
using ipc::CommandResult;
using ipc::ErrorForm;
using ipc::Json;

// Shared state `logDir`: the log folder path.
using LogDir = std::filesystem::path;

CommandResult cleanup_logs(Call& call) {
  auto dir = call.state<LogDir>("logDir");
  if (!dir) return dir.error();
  auto max_files = call.arg<std::uint64_t>("maxFiles");
  if (!max_files) return max_files.error();
  if (auto done = logging::cleanup_logs(**dir, *max_files); !done) {
    return CommandFailure::text(done.error());
  }
  return Json(nullptr);
}

CommandResult get_log_path(Call& call) {
  auto dir = call.state<LogDir>("logDir");
  if (!dir) return dir.error();
  return Json(logging::get_log_path(**dir));
}

CommandResult export_logs(Call& call) {
  auto dir = call.state<LogDir>("logDir");
  if (!dir) return dir.error();
  auto text = logging::export_logs_text(**dir);
  if (!text) {
    // The prefix tells the user which action failed, since the message travels alone as plain
    // text.
    return CommandFailure::text("Failed to export logs: " + text.error().message);
  }
  return Json(std::move(*text));
}

CommandResult save_to_downloads(Call& call) {
  auto filename = call.arg<std::string>("filename");
  if (!filename) return filename.error();
  // Both arguments are read before the save starts, so a call without `content` writes nothing.
  auto content = call.arg<std::string>("content");
  if (!content) return content.error();
  auto saved = platform::save_to_downloads_impl(platform::download_candidates(call.app().app_data_dir()),
                                                *filename, *content);
  if (!saved) {
    return CommandFailure::text(saved.error().message);
  }
  return Json(std::move(*saved));
}

}  // namespace

// Accepts null because getenv returns it for an unset variable.
std::optional<std::string> invite_base(const char* value) {
  if (value == nullptr) return std::nullopt;
  // Trailing slashes go first, so the checks below see the text that is returned. A bare https
  // scheme loses both its slashes here and then fails the prefix test.
  std::string_view text(value);
  while (text.ends_with('/')) text.remove_suffix(1);
  const bool https = text.starts_with("https://") && text.size() > 8;
  // The colon is part of both prefixes: a longer host name that merely begins with "localhost"
  // does not match.
  const bool loopback = text.starts_with("http://127.0.0.1:") || text.starts_with("http://localhost:");
  // The limit applies after trimming, so 513 bytes that end in one slash still pass.
  if (!(https || loopback) || text.size() > 512) return std::nullopt;
  // Read as unsigned, bytes of non-ASCII characters are 0x80 or more and fall under the upper
  // bound, so just printable ASCII gets through.
  for (unsigned char c : text) {
    if (c <= ' ' || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '#' || c == '?') return std::nullopt;
  }
  return std::string(text);
}

namespace {

// The invite web link's base from OSTREL_INVITE_BASE, or null when unset or
// not a web address; the page hides the invite button without one.
CommandResult get_invite_base(Call&) {
  // The variable is read on each call; nothing is cached.
  auto base = invite_base(std::getenv(kInviteBaseVar));
  return base ? Json(std::move(*base)) : Json(nullptr);
}

}  // namespace

// The three handlers that build CommandFailure::text are registered with ErrorForm::Text; keep the
// two in step when adding one.
void register_system_commands(ipc::CommandTable& table) {
  table.add_sync("cleanup_logs", ErrorForm::Text, cleanup_logs);
  table.add_sync("get_log_path", ErrorForm::Never, get_log_path);
  table.add_sync("export_logs", ErrorForm::Text, export_logs);
  table.add_sync("save_to_downloads", ErrorForm::Text, save_to_downloads);
  table.add_sync("get_invite_base", ErrorForm::Never, get_invite_base);
}

}  // namespace ostrel::commands

// The shell's own synchronous commands: log folder, redacted log export and
// saving a text to the Downloads folder. They run at once on the thread that
// dispatches them and fail with plain texts.
#pragma once

#include <optional>
#include <string>

#include "src/ipc/command_table.h"

namespace ostrel::commands {

// cleanup_logs, get_log_path, export_logs, save_to_downloads,
// get_invite_base (OSTREL_INVITE_BASE or null).
void register_system_commands(ipc::CommandTable& table);

inline constexpr const char* kInviteBaseVar = "OSTREL_INVITE_BASE";
// The invite base from the variable's value: an https address (http only to
// loopback) without a trailing "/", query, fragment or odd characters; else none.
std::optional<std::string> invite_base(const char* value);

}  // namespace ostrel::commands

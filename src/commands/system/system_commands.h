// The shell's own synchronous commands: log folder, redacted log export and
// saving a text to the Downloads folder. They run at once on the thread that
// dispatches them and fail with plain texts.
#pragma once

#include "src/ipc/command_table.h"

namespace ostrel::commands {

// cleanup_logs, get_log_path, export_logs, save_to_downloads.
void register_system_commands(ipc::CommandTable& table);

}  // namespace ostrel::commands

// The shell's own facility commands that run in this program, keyed
// "plugin:<facility>|<command>". The bridge checks the page's permission set
// before any of them runs.
#pragma once

#include "src/ipc/command_table.h"

namespace ostrel::ipc {

// Events: listen, unlisten, emit. App: name, version, identifier.
// Opener: open_url within the opener's scope. Dialogs (message, ask) and
// process control (restart, exit): src/ipc/dialog_facility.h.
void register_shell_facilities(CommandTable& table);

}  // namespace ostrel::ipc

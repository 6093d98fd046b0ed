// The capability grant commands: grant (one capability or all three),
// revoke, the two checks and the three lists. Grant records reach the page
// with snake_case keys.
#pragma once

#include "src/ipc/command_table.h"

namespace ostrel::commands {

void register_permissions_commands(ipc::CommandTable& table);

}  // namespace ostrel::commands

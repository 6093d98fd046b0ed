// Every command family adds its commands to the one table here.
#pragma once

#include "src/ipc/command_table.h"

namespace ostrel::commands {

// Calls register_<family>_commands for each family, in one place.
void register_all_commands(ipc::CommandTable& table);

}  // namespace ostrel::commands

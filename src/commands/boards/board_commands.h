// The community commands: joining and leaving communities on relays, the
// cached communities, boards and board posts, and the board requests
// (submit, delete, sync) handed to the network service for a relay.
#pragma once

#include "src/ipc/command_table.h"

namespace ostrel::commands {

void register_board_commands(ipc::CommandTable& table);

}  // namespace ostrel::commands

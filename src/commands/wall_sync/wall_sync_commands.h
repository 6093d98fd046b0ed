// The wall kept on a relay: pushing the local user's public posts to the
// relay, asking it for contacts' walls, and withdrawing a post from it. Each
// command only hands signed requests to the network service; the relay's
// answers arrive later as network events.
#pragma once

#include "src/ipc/command_table.h"

namespace ostrel::commands {

void register_wall_sync_commands(ipc::CommandTable& table);

}  // namespace ostrel::commands

// The contact list commands: list, look up, add, block, unblock, remove, and
// ask a peer for its identity over the network. Each passes its arguments to
// one ContactsService operation and answers ContactInfo records, ids or
// flags.
#pragma once

#include "src/ipc/command_table.h"

namespace ostrel::commands {

inline constexpr std::string_view kContactsCommandsLog = "ostrel_lib::commands::contacts";

void register_contacts_commands(ipc::CommandTable& table);

}  // namespace ostrel::commands

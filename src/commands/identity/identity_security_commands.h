// The Security settings' commands on the identity's keys; the work is the
// identity security service's.
#pragma once

#include "src/ipc/command_table.h"

namespace ostrel::commands {

// change_passphrase {currentPassphrase, newPassphrase} -> null
// export_identity_backup -> the backup file's object
// restore_identity_backup {backup, passphrase} -> {"identity", "restarting"}:
//   into the running profile when it has no identity, else into a new
//   profile, on which the program then restarts
// delete_identity {passphrase} -> null (the network is stopped first)
void register_identity_security_commands(ipc::CommandTable& table);

}  // namespace ostrel::commands

// Opening another account: the program stops cleanly and starts again on the
// chosen account's profile (or on a new, empty one). Not available when
// OSTREL_DATA_DIR chose the data folder, since no other profile can be
// opened then.
#pragma once

#include "src/ipc/command_table.h"

namespace ostrel::commands {

// open_account {accountId}: the running account answers {"restarting":
// false} after it is made active; any other registered account is made
// active and the program restarts on its data folder. An id that is not
// registered, or a dataPath that names no profile folder, is a Validation
// error.
// open_new_profile: restarts on a new, empty profile.
// Both answer before the restart begins.
void register_account_switch_commands(ipc::CommandTable& table);

}  // namespace ostrel::commands

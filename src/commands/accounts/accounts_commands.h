// The account commands: list, read, activate, update and remove the accounts
// of the registry. Each calls one operation of the accounts service.
#pragma once

#include "src/ipc/command_table.h"

namespace ostrel::commands {

// list_accounts, get_account, get_active_account, has_accounts,
// set_active_account, remove_account, update_account_metadata, and
// get_account_photo (an account's photo from its own profile).
void register_accounts_commands(ipc::CommandTable& table);

}  // namespace ostrel::commands

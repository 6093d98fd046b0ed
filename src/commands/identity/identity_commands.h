// The identity commands: set up, unlock, lock and edit the local identity of
// the running profile. Thin: the work is the identity service's;
// create_identity also registers the new identity as an account, and
// create_identity and unlock_identity deliver the add-contact links that
// waited for an unlocked identity.
#pragma once

#include "src/ipc/command_table.h"

namespace ostrel::commands {

// has_identity, is_identity_unlocked, get_identity_info, create_identity,
// unlock_identity, lock_identity, update_display_name, update_bio,
// update_passphrase_hint {hint, passphrase}, get_peer_id.
void register_identity_commands(ipc::CommandTable& table);

}  // namespace ostrel::commands

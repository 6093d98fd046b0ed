// Contact strings: the addresses under which this node can be reached, the
// local user's contact string, and adding another user from theirs (the
// issuer becomes a contact with "wall_read" and "chat", and is dialled).
#pragma once

#include "netstack/core/multiaddr.h"
#include "src/ipc/command_table.h"

namespace ostrel::commands {

void register_contact_string_commands(ipc::CommandTable& table);

// True when an address names this machine: an IPv4 component in
// 127.0.0.0/8 or the IPv6 address ::1.
bool is_loopback_address(const netstack::Multiaddr& address);

}  // namespace ostrel::commands

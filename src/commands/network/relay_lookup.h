// Choosing the relay for wall requests from the network statistics.
#pragma once

#include <string>
#include <vector>

#include "netstack/core/peer_id.h"
#include "src/app/app_error.h"

namespace ostrel::commands {

// The peer id of the first /p2p/ component of the first address that parses
// and has one, in list order; texts that do not parse are skipped. Network
// "No relay connected. Please connect to a relay first." when none qualifies.
Result<netstack::PeerId> find_relay_peer_id(const std::vector<std::string>& relay_addresses);

}  // namespace ostrel::commands

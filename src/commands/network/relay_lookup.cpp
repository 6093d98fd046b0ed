/*
 * Scans relay address texts in order for a usable peer id, passing over entries that yield none.
 */
#include "src/commands/network/relay_lookup.h"

#include "netstack/core/multiaddr.h"

namespace ostrel::commands {

Result<netstack::PeerId> find_relay_peer_id(const std::vector<std::string>& relay_addresses) {
  for (const auto& text : relay_addresses) {
    auto address = netstack::Multiaddr::from_string(text);
    if (!address) continue;
    for (const auto& c : address->components()) {
      if (c.opaque || c.proto() != netstack::Proto::p2p) continue;
      auto id = netstack::PeerId::from_bytes(c.value);
      if (id) return *id;
      // Only an address's first p2p component counts; when its bytes are no valid id, the next
      // address is tried.
      break;
    }
  }
  return AppError::network("No relay connected. Please connect to a relay first.");
}

}  // namespace ostrel::commands

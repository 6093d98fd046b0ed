// Network control commands: start, stop and ask whether the network runs;
// dial peers and relays, bootstrap; read peers, addresses, statistics and
// the NAT status; read and set local discovery (mDNS), which the next start
// follows (switching it off also ends it in a running network). The forwarder that passes every network event to the page
// on "ostrel:network" is started here.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netstack/core/identity_key.h"
#include "netstack/core/multiaddr.h"
#include "netstack/core/peer_id.h"
#include "src/commands/network/network_state.h"
#include "src/ipc/app_handle.h"
#include "src/ipc/command_table.h"
#include "src/p2p/network.h"

namespace ostrel::commands {

inline constexpr std::string_view kNetworkCommandsLog = "ostrel_lib::commands::network";
inline constexpr std::string_view kNetworkEventName = "ostrel:network";
// Comma-separated multiaddrs ending in /p2p/<id>; empty by default.
inline constexpr const char* kPublicRelaysEnvVar = "OSTREL_PUBLIC_RELAYS";
// Seconds a stranger's inbound connection may stay idle (1 to 86400); 300
// when unset or out of range.
inline constexpr const char* kStrangerIdleEnvVar = "OSTREL_STRANGER_IDLE_SECONDS";

void register_network_commands(ipc::CommandTable& table);

// The entries of the public relay setting: split at commas, spaces trimmed,
// empty entries left out.
std::vector<std::string> parse_public_relays(std::string_view setting);

// A multiaddr argument: Validation "Invalid multiaddress: <why>" when it
// does not parse ("invalid multiaddr" for a text not starting with "/"); the
// empty text is the empty address.
Result<netstack::Multiaddr> parse_multiaddr_arg(std::string_view text);

// A peer id argument (its base58 text): Validation "Invalid peer ID: <why>"
// when it does not parse. For the commands that hand a peer id to the
// network service.
Result<netstack::PeerId> parse_peer_id_arg(std::string_view text);

// What starting the network needs of the unlocked identity.
struct NetworkIdentity {
  // Whether keys are held now.
  std::function<bool()> is_unlocked;
  // The identity's Ed25519 key pair as the network uses it.
  std::function<Result<netstack::IdentityKey>()> network_key;
  // The stored identity's peer id, when readable.
  std::function<std::optional<std::string>()> stored_peer_id;
  std::shared_ptr<services::IdentityService> service;  // handed to the network service; may be null
};

// The body of start_network: answers once listening has started (or with
// its failure); a call while the network runs answers at once and builds
// nothing. `ex` is the caller's executor; the service and the event
// forwarder run on the network's own thread.
boost::asio::awaitable<Result<void>> start_network(NetworkState& state, ipc::AppHandle& app,
                                                   const boost::asio::any_io_executor& ex,
                                                   const NetworkIdentity& identity, p2p::NetworkConfig config);
// The body of stop_network: answers once the service has ended, or with a
// NetworkTimeout when it has not ended within `wait` of its Shutdown (a
// later stop waits for it again; a start builds nothing until it has ended).
boost::asio::awaitable<Result<void>> stop_network(NetworkState& state,
                                                  std::chrono::milliseconds wait = std::chrono::seconds(30));

// Passes every event to the page until the service's stream ends. The line
// written for a stranger's arrival or departure goes through `strangers`.
boost::asio::awaitable<void> forward_network_events(ipc::AppHandle& app, p2p::EventReceiver events,
                                                    std::shared_ptr<p2p::StrangerLog> strangers);

}  // namespace ostrel::commands

// Ids, connection descriptions and the events the swarm reports.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "netstack/core/asio.h"
#include "netstack/core/multiaddr.h"
#include "netstack/core/muxed_connection.h"
#include "netstack/core/peer_id.h"

namespace netstack {

struct ConnectionId {
  std::uint64_t value = 0;
  friend auto operator<=>(const ConnectionId&, const ConnectionId&) = default;
};

struct ListenerId {
  std::uint64_t value = 0;
  friend auto operator<=>(const ListenerId&, const ListenerId&) = default;
};

// What behaviours and the owner learn about a connection.
struct ConnectionInfo {
  ConnectionId id;
  PeerId peer;
  Multiaddr local_address;
  Multiaddr remote_address;  // without /p2p/
  Role role = Role::dialer;
};

class Behaviour;

// Swarm events, in the order they happened.
struct ConnectionEstablished {
  ConnectionInfo connection;
  std::size_t established = 0;  // connections to this peer, this one included
};
struct ConnectionClosed {
  ConnectionInfo connection;
  ErrorCode cause;              // empty for a local close
  std::size_t remaining = 0;    // connections to this peer still open
  std::string detail;           // the transport's words on the close, when it has any
};
struct OutgoingConnectionError {
  std::optional<PeerId> peer;
  ErrorCode error;  // the last attempt's error, or Error::no_addresses etc.
  std::vector<std::pair<Multiaddr, ErrorCode>> attempts;
};
struct NewListenAddr {
  ListenerId listener;
  Multiaddr address;
};
struct ExpiredListenAddr {
  ListenerId listener;
  Multiaddr address;
};
struct ListenerClosed {
  ListenerId listener;
  ErrorCode cause;
};
struct ExternalAddrConfirmed {
  Multiaddr address;
};
// A behaviour has events waiting: take them from the behaviour itself.
struct BehaviourReady {
  Behaviour* behaviour = nullptr;
};

using SwarmEvent = std::variant<ConnectionEstablished, ConnectionClosed, OutgoingConnectionError, NewListenAddr,
                                ExpiredListenAddr, ListenerClosed, ExternalAddrConfirmed, BehaviourReady>;

}  // namespace netstack

template <>
struct std::hash<netstack::ConnectionId> {
  std::size_t operator()(netstack::ConnectionId id) const noexcept { return std::hash<std::uint64_t>{}(id.value); }
};

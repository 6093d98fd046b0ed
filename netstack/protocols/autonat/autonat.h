// AutoNAT 1.0.0: peers dial us back at the addresses we name, and from their
// answers we learn whether we are publicly reachable. This module is both
// the client (probes and the NAT status) and the server (dial-backs for
// others), as one behaviour (autonat_behaviour.h).
//
// This header holds the protocol id, the settings with their defaults, the
// NAT status, the events and the failure enum.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/system/error_code.hpp>

#include "netstack/core/deadline.h"
#include "netstack/core/multiaddr.h"
#include "netstack/core/peer_id.h"

namespace netstack::autonat {

inline constexpr std::string_view kProtocolId = "/libp2p/autonat/1.0.0";
// Largest message read from a peer.
inline constexpr std::size_t kMaxMessageSize = 8192;
// Addresses read from a dial request; the rest are dropped unread.
inline constexpr std::size_t kMaxRequestAddresses = 64;
// Longest status text kept from a response.
inline constexpr std::size_t kMaxStatusText = 256;

struct Config {
  // Client.
  Duration boot_delay = std::chrono::seconds(15);         // first probe after start
  Duration retry_interval = std::chrono::seconds(90);     // while unknown or not yet confident
  Duration refresh_interval = std::chrono::seconds(900);  // once confident
  std::size_t confidence_max = 3;
  Duration timeout = std::chrono::seconds(30);            // one probe, either side
  Duration throttle_server_period = std::chrono::seconds(90);  // reuse of one server
  bool use_connected = true;  // connected peers serve as servers
  // Client: only servers not observed at a private address are asked.
  // Server: only clients observed at a global address are answered.
  bool only_global_ips = true;
  // Server.
  std::size_t max_peer_addresses = 16;  // addresses tried per probe
  std::size_t throttle_clients_global_max = 30;
  std::size_t throttle_clients_peer_max = 3;
  Duration throttle_clients_period = std::chrono::seconds(1);
};

// The NAT status: publicly reachable at an address, behind a NAT, or not
// known yet.
struct Public {
  Multiaddr address;
  friend bool operator==(const Public&, const Public&) = default;
};
struct Private {
  friend bool operator==(const Private&, const Private&) = default;
};
struct Unknown {
  friend bool operator==(const Unknown&, const Unknown&) = default;
};
using NatStatus = std::variant<Unknown, Public, Private>;

// "Public(<address>)", "Private" or "Unknown".
std::string to_string(const NatStatus& status);

// Response status codes on the wire.
enum class ResponseStatus : std::uint32_t {
  ok = 0,
  dial_error = 100,
  dial_refused = 101,
  bad_request = 200,
  internal_error = 300,
};

// Why a probe failed. The first group mirrors a server's refusals; values
// are stable; messages read "autonat: <text>".
enum class Error {
  dial_error = 1,     // the server could not dial us back
  dial_refused,       // the server would not dial (rate, address, policy)
  bad_request,        // the server found the request malformed
  internal_error,     // the server failed
  malformed_message,  // bytes that are no AutoNAT message, or the wrong type
  no_server,          // no connected peer qualifies as a server now
  no_addresses,       // we have no address to have tested
};

const boost::system::error_category& error_category() noexcept;

inline boost::system::error_code make_error_code(Error e) noexcept {
  return {static_cast<int>(e), error_category()};
}

// Events. A probe is identified by the peer it runs with.
struct InboundProbeRequest {  // a client asked us; we are dialling back
  PeerId peer;
  std::vector<Multiaddr> addresses;
};
struct InboundProbeResponse {  // we reached the client at `address`
  PeerId peer;
  Multiaddr address;
};
struct InboundProbeError {  // we refused, or the dial-back failed
  PeerId peer;
  ErrorCode error;
};
struct OutboundProbeRequest {
  PeerId peer;
};
struct OutboundProbeResponse {  // the server reached us at `address`
  PeerId peer;
  Multiaddr address;
};
struct OutboundProbeError {  // peer is empty for no_server / no_addresses
  std::optional<PeerId> peer;
  ErrorCode error;
};
struct StatusChanged {
  NatStatus old_status;
  NatStatus new_status;
};
using Event = std::variant<InboundProbeRequest, InboundProbeResponse, InboundProbeError, OutboundProbeRequest,
                           OutboundProbeResponse, OutboundProbeError, StatusChanged>;

}  // namespace netstack::autonat

template <>
struct boost::system::is_error_code_enum<netstack::autonat::Error> : std::true_type {};

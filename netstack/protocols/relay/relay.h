// Circuit relay v2, client side: reach peers through a relay ("hop": make a
// reservation, or ask for a circuit to a peer) and take circuits a relay
// opens to us ("stop"). The client is one behaviour plus one transport that
// share state (relay_client.h); circuits are upgraded with multistream,
// Noise and yamux like TCP connections.
//
// This header holds what every part of the module shares: protocol ids,
// limits, the wire status codes and the failure enum.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "netstack/core/error.h"

namespace netstack::relay {

inline constexpr std::string_view kHopProtocolId = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view kStopProtocolId = "/libp2p/circuit/relay/0.2.0/stop";

// Largest hop or stop message read from a peer.
inline constexpr std::size_t kMaxMessageSize = 4096;
// Addresses kept from a peer or reservation message; the rest are dropped.
inline constexpr std::size_t kMaxAddresses = 32;
// Time a relay has to answer a reservation or connect request, and a peer
// to finish a stop exchange.
inline constexpr std::chrono::seconds kRequestTimeout{10};
// Circuits accepted from relays and waiting for the swarm to take them.
inline constexpr std::size_t kAcceptBacklog = 16;

// Status codes on the wire.
enum class Status : std::uint32_t {
  ok = 100,
  reservation_refused = 200,
  resource_limit_exceeded = 201,
  permission_denied = 202,
  connection_failed = 203,
  no_reservation = 204,
  malformed_message = 400,
  unexpected_message = 401,
};

// Limits a relay applies to each circuit; absent or zero means none.
struct Limit {
  std::optional<std::chrono::seconds> duration;
  std::optional<std::uint64_t> data;  // bytes in each direction
  friend bool operator==(const Limit&, const Limit&) = default;
};

// Why a relay operation failed. The first group mirrors the refusals a relay
// or peer sends back; values are stable; messages read "relay: <text>".
enum class Error {
  reservation_refused = 1,   // the relay refused the reservation
  resource_limit_exceeded,   // the relay has too many circuits or reservations
  permission_denied,         // the relay does not serve us
  connection_failed,         // the relay could not reach the other end
  no_reservation,            // the destination holds no reservation there
  malformed_message,         // bytes that are no relay message
  unexpected_message,        // a message of the wrong type for this step
  unknown_status,            // a status code this client does not know
  bad_address,               // not a circuit address we can use
  already_listening,         // a listener through this relay exists already
  relay_unreachable,         // no connection to the relay could be made
  circuit_limit_reached,     // the relay's time or data limit ended a circuit
  listener_closed,           // the reservation ended (closed locally)
};

const boost::system::error_category& error_category() noexcept;

inline boost::system::error_code make_error_code(Error e) noexcept {
  return {static_cast<int>(e), error_category()};
}

// The error a refusal status stands for (Error::unknown_status for codes we
// do not know); nothing for Status::ok.
std::optional<Error> error_for_status(std::uint32_t status);

}  // namespace netstack::relay

template <>
struct boost::system::is_error_code_enum<netstack::relay::Error> : std::true_type {};

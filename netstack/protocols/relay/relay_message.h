// Hop and stop messages as plain values, and their bounded codec. Nothing
// here touches a stream or a clock, so it can be fuzzed on its own.
//
// Decoding is strict where a field decides what happens (type, status, the
// peer id of a connect) and lenient where a bad entry can simply be dropped
// (an address that does not decode).
#pragma once

#include <optional>
#include <vector>

#include "netstack/core/bytes.h"
#include "netstack/core/multiaddr.h"
#include "netstack/core/peer_id.h"
#include "netstack/protocols/relay/relay.h"

namespace netstack::relay {

struct PeerInfo {
  PeerId id;
  std::vector<Multiaddr> addresses;
  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

struct Reservation {
  std::uint64_t expire = 0;  // Unix seconds (UTC); 0 when the relay sent none
  std::vector<Multiaddr> addresses;
  Bytes voucher;
  friend bool operator==(const Reservation&, const Reservation&) = default;
};

enum class HopType { reserve = 0, connect = 1, status = 2 };
enum class StopType { connect = 0, status = 1 };

struct HopMessage {
  HopType type = HopType::reserve;
  std::optional<PeerInfo> peer;
  std::optional<Reservation> reservation;
  std::optional<Limit> limit;
  std::optional<std::uint32_t> status;  // raw code, see Status
  friend bool operator==(const HopMessage&, const HopMessage&) = default;
};

struct StopMessage {
  StopType type = StopType::connect;
  std::optional<PeerInfo> peer;
  std::optional<Limit> limit;
  std::optional<std::uint32_t> status;
  friend bool operator==(const StopMessage&, const StopMessage&) = default;
};

Bytes encode(const HopMessage& message);
Bytes encode(const StopMessage& message);
// Error::malformed_message for bytes that do not decode, a missing type, or
// a peer whose id is not a peer id; Error::malformed_message also past
// kMaxMessageSize. A status code we do not know is kept as it came.
Result<HopMessage> decode_hop(BytesView body);
Result<StopMessage> decode_stop(BytesView body);

// Shorthands for the messages this client sends.
HopMessage reserve_request();
HopMessage connect_request(const PeerId& destination);
StopMessage stop_status(Status status);

}  // namespace netstack::relay

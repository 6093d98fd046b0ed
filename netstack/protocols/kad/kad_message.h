// Kademlia wire messages as plain values, and their bounded codec.
//
// On a stream every message is a varint length prefix followed by the
// protobuf body; a length over the configured maximum is refused before any
// body byte is read. Peers carried in a message whose id or address does not
// decode are dropped one by one rather than failing the whole message.
#pragma once

#include <optional>
#include <vector>

#include "netstack/core/bytes.h"
#include "netstack/core/multiaddr.h"
#include "netstack/core/peer_id.h"
#include "netstack/protocols/kad/kad.h"

namespace netstack::kad {

enum class MessageType { put_value = 0, get_value = 1, add_provider = 2, get_providers = 3, find_node = 4, ping = 5 };

enum class ConnectionType { not_connected = 0, connected = 1, can_connect = 2, cannot_connect = 3 };

struct PeerInfo {
  PeerId id;
  std::vector<Multiaddr> addresses;
  ConnectionType connection = ConnectionType::not_connected;
  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

struct WireRecord {
  Bytes key;
  Bytes value;
  friend bool operator==(const WireRecord&, const WireRecord&) = default;
};

struct Message {
  MessageType type = MessageType::ping;
  Bytes key;
  std::optional<WireRecord> record;
  std::vector<PeerInfo> closer_peers;
  std::vector<PeerInfo> provider_peers;
  friend bool operator==(const Message&, const Message&) = default;
};

// The protobuf body alone.
Bytes encode_body(const Message& message);
boost::system::result<Message> decode_body(BytesView body, std::size_t max_size = kMaxMessageSize);

// Body with its varint length prefix, ready for a stream.
Bytes encode_frame(const Message& message);

// Outcome of looking for one framed message at the front of a buffer.
struct FrameRead {
  enum class Status { complete, incomplete } status = Status::incomplete;
  std::size_t consumed = 0;  // prefix and body, when complete
  BytesView body;            // within the buffer, when complete
};

// `message_too_large` as soon as the prefix announces more than `max_size`,
// `malformed_message` for a prefix that is not a minimal varint.
boost::system::result<FrameRead> read_frame(BytesView buffer, std::size_t max_size = kMaxMessageSize);

}  // namespace netstack::kad

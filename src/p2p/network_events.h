// What the network service tells the interface: the events it puts on its
// event channel, and the status records it answers status requests with.
// Each has a JSON form (what the page receives) and a one-line text form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/codec/peer_text.h"

namespace ostrel::p2p {

using Json = nlohmann::ordered_json;

// Reachability of this node as far as the service knows it. Nothing sets
// BehindNat; it belongs to the interface's vocabulary.
enum class NatStatus : std::uint8_t { Unknown, Public, Private, BehindNat };
// "unknown", "public", "private", "behind_nat".
std::string_view nat_status_text(NatStatus s);
// Unknown, Public, Private, BehindNat.
std::string_view nat_status_log_text(NatStatus s);
// The JSON string of one value.
Json nat_status_to_json(NatStatus s);

enum class NetworkStatus : std::uint8_t { Disconnected, Connecting, Connected };
// "disconnected", "connecting", "connected".
std::string_view network_status_text(NetworkStatus s);
// Disconnected, Connecting, Connected.
std::string_view network_status_log_text(NetworkStatus s);

// One connected peer.
struct PeerInfo {
  std::string peer_id;                          // base58
  std::vector<std::string> addresses;           // remote address of the latest connection
  std::optional<std::string> protocol_version;  // from identify
  std::optional<std::string> agent_version;     // from identify
  bool is_connected = true;
  std::optional<std::int64_t> last_seen;  // Unix seconds when connected

  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};
Json to_json(const PeerInfo& p);

// A snapshot of the service.
struct NetworkStats {
  std::uint64_t connected_peers = 0;
  std::uint64_t total_bytes_in = 0;   // never counted
  std::uint64_t total_bytes_out = 0;  // never counted
  std::uint64_t uptime_seconds = 0;
  NatStatus nat_status = NatStatus::Unknown;
  std::vector<std::string> relay_addresses;
  std::vector<std::string> external_addresses;

  friend bool operator==(const NetworkStats&, const NetworkStats&) = default;
};
Json to_json(const NetworkStats& s);

namespace events {
struct PeerDiscovered { std::string peer_id; };
struct PeerExpired { std::string peer_id; };
struct PeerConnected { std::string peer_id; };
struct PeerDisconnected { std::string peer_id; };
struct ExternalAddressDiscovered { std::string address; };
struct ListeningOn { std::string address; };
struct MessageReceived {
  std::string peer_id;
  std::string protocol;
  std::vector<std::uint8_t> payload;
};
struct StatusChanged { NetworkStatus status = NetworkStatus::Disconnected; };
struct ContactAdded {
  std::string peer_id;
  std::string display_name;
  bool updated = false;  // an existing contact's profile was refreshed
};
struct NatStatusChanged { NatStatus status = NatStatus::Unknown; };
struct RelayConnected { std::string relay_address; };
struct HolePunchSucceeded { std::string peer_id; };
struct ContentManifestReceived {
  std::string peer_id;
  std::uint64_t post_count = 0;
  bool has_more = false;
};
struct ContentFetched {
  std::string peer_id;
  std::string post_id;
};
struct ContentSyncError {
  std::string peer_id;
  std::string error;
};
// A post we held was deleted by its author.
struct ContentDeleted {
  std::string peer_id;
  std::string post_id;
};
struct BoardListReceived {
  std::string relay_peer_id;
  std::uint64_t board_count = 0;
};
struct BoardPostsReceived {
  std::string relay_peer_id;
  std::string board_id;
  std::uint64_t post_count = 0;
};
struct BoardPostSubmitted {
  std::string relay_peer_id;
  std::string post_id;
};
struct BoardSyncError {
  std::string relay_peer_id;
  std::string error;
};
struct CommunityAutoJoined {
  std::string relay_peer_id;
  std::string relay_address;
  std::optional<std::string> community_name;
  std::uint64_t board_count = 0;
};
struct MessageAckReceived {
  std::string message_id;
  std::string conversation_id;
  std::string status;
  std::int64_t timestamp = 0;
};
struct WallPostSynced {
  std::string relay_peer_id;
  std::string post_id;
};
struct WallPostsReceived {
  std::string relay_peer_id;
  std::string author_peer_id;
  std::uint64_t post_count = 0;
};
struct WallPostDeletedOnRelay {
  std::string relay_peer_id;
  std::string post_id;
};
struct MediaFetched {
  std::string peer_id;
  std::string media_hash;
};
// A fetch that asking again will not mend: the peer refused the file, or
// answered with something that is not it.
struct MediaFetchFailed {
  std::string peer_id;
  std::string media_hash;
  std::string error;
};
// A file of ours that a contact asked for and was not given: it is gone,
// unreadable or no longer the bytes its name says.
struct MediaServeFailed {
  std::string peer_id;
  std::string media_hash;
  std::string error;
};
}  // namespace events

// The 28 kinds, in their fixed order.
using NetworkEvent =
    std::variant<events::PeerDiscovered, events::PeerExpired, events::PeerConnected, events::PeerDisconnected,
                 events::ExternalAddressDiscovered, events::ListeningOn, events::MessageReceived,
                 events::StatusChanged, events::ContactAdded, events::NatStatusChanged, events::RelayConnected,
                 events::HolePunchSucceeded, events::ContentManifestReceived, events::ContentFetched,
                 events::ContentSyncError, events::BoardListReceived, events::BoardPostsReceived,
                 events::BoardPostSubmitted, events::BoardSyncError, events::CommunityAutoJoined,
                 events::MessageAckReceived, events::WallPostSynced, events::WallPostsReceived,
                 events::WallPostDeletedOnRelay, events::MediaFetched, events::ContentDeleted,
                 events::MediaFetchFailed, events::MediaServeFailed>;

// Texts a peer or relay supplies (ids, error texts, names) are cut in log
// lines and events.
using codec::clip_peer_text;
using codec::kMaxPeerTextBytes;

// The kind's JSON "type" text, such as "peer_connected".
std::string_view event_type(const NetworkEvent& e);
// The kind's name, such as "PeerConnected".
std::string_view event_kind_name(const NetworkEvent& e);
// {"type": ..., then the kind's fields in order}.
Json to_json(const NetworkEvent& e);
// The kind's name and each field with its value, texts quoted and clipped
// (clip_peer_text); a payload shows only its size.
std::string to_debug_string(const NetworkEvent& e);

}  // namespace ostrel::p2p

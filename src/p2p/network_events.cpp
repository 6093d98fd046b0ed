#include "src/p2p/network_events.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace ostrel::p2p {
namespace {

// Writes an event's fields, in table order, into either form.
struct JsonOut {
  Json& j;
  void text(const char* k, const std::string& v) { j[k] = v; }
  void opt_text(const char* k, const std::optional<std::string>& v) { j[k] = v ? Json(*v) : Json(nullptr); }
  void count(const char* k, std::uint64_t v) { j[k] = v; }
  void number(const char* k, std::int64_t v) { j[k] = v; }
  void flag(const char* k, bool v) { j[k] = v; }
  void bytes(const char* k, const std::vector<std::uint8_t>& v) {
    Json a = Json::array();
    for (auto b : v) a.push_back(b);
    j[k] = std::move(a);
  }
  void word(const char* k, std::string_view json_text, std::string_view) { j[k] = std::string(json_text); }
};

struct DebugOut {
  std::string s;
  bool first = true;
  void sep(const char* k) {
    s += first ? " { " : ", ";
    first = false;
    s += k;
    s += ": ";
  }
  void text(const char* k, const std::string& v) { sep(k), s += fmt::format("{:?}", v); }
  void opt_text(const char* k, const std::optional<std::string>& v) {
    sep(k), s += v ? fmt::format("Some({:?})", *v) : std::string("None");
  }
  void count(const char* k, std::uint64_t v) { sep(k), s += std::to_string(v); }
  void number(const char* k, std::int64_t v) { sep(k), s += std::to_string(v); }
  void flag(const char* k, bool v) { sep(k), s += v ? "true" : "false"; }
  void bytes(const char* k, const std::vector<std::uint8_t>& v) { sep(k), s += fmt::format("[{}]", fmt::join(v, ", ")); }
  void word(const char* k, std::string_view, std::string_view log_text) { sep(k), s += log_text; }
  std::string finish() { return first ? s : s + " }"; }
};

template <class Out> void fields(const events::PeerDiscovered& e, Out& o) { o.text("peer_id", e.peer_id); }
template <class Out> void fields(const events::PeerExpired& e, Out& o) { o.text("peer_id", e.peer_id); }
template <class Out> void fields(const events::PeerConnected& e, Out& o) { o.text("peer_id", e.peer_id); }
template <class Out> void fields(const events::PeerDisconnected& e, Out& o) { o.text("peer_id", e.peer_id); }
template <class Out> void fields(const events::ExternalAddressDiscovered& e, Out& o) { o.text("address", e.address); }
template <class Out> void fields(const events::ListeningOn& e, Out& o) { o.text("address", e.address); }
template <class Out> void fields(const events::MessageReceived& e, Out& o) {
  o.text("peer_id", e.peer_id);
  o.text("protocol", e.protocol);
  o.bytes("payload", e.payload);
}
template <class Out> void fields(const events::StatusChanged& e, Out& o) {
  static constexpr const char* kLog[] = {"Disconnected", "Connecting", "Connected"};
  o.word("status", network_status_text(e.status), kLog[static_cast<int>(e.status)]);
}
template <class Out> void fields(const events::ContactAdded& e, Out& o) {
  o.text("peer_id", e.peer_id);
  o.text("display_name", e.display_name);
}
template <class Out> void fields(const events::NatStatusChanged& e, Out& o) {
  o.word("status", nat_status_text(e.status), nat_status_log_text(e.status));
}
template <class Out> void fields(const events::RelayConnected& e, Out& o) { o.text("relay_address", e.relay_address); }
template <class Out> void fields(const events::HolePunchSucceeded& e, Out& o) { o.text("peer_id", e.peer_id); }
template <class Out> void fields(const events::ContentManifestReceived& e, Out& o) {
  o.text("peer_id", e.peer_id);
  o.count("post_count", e.post_count);
  o.flag("has_more", e.has_more);
}
template <class Out> void fields(const events::ContentFetched& e, Out& o) {
  o.text("peer_id", e.peer_id);
  o.text("post_id", e.post_id);
}
template <class Out> void fields(const events::ContentSyncError& e, Out& o) {
  o.text("peer_id", e.peer_id);
  o.text("error", e.error);
}
template <class Out> void fields(const events::BoardListReceived& e, Out& o) {
  o.text("relay_peer_id", e.relay_peer_id);
  o.count("board_count", e.board_count);
}
template <class Out> void fields(const events::BoardPostsReceived& e, Out& o) {
  o.text("relay_peer_id", e.relay_peer_id);
  o.text("board_id", e.board_id);
  o.count("post_count", e.post_count);
}
template <class Out> void fields(const events::BoardPostSubmitted& e, Out& o) {
  o.text("relay_peer_id", e.relay_peer_id);
  o.text("post_id", e.post_id);
}
template <class Out> void fields(const events::BoardSyncError& e, Out& o) {
  o.text("relay_peer_id", e.relay_peer_id);
  o.text("error", e.error);
}
template <class Out> void fields(const events::CommunityAutoJoined& e, Out& o) {
  o.text("relay_peer_id", e.relay_peer_id);
  o.text("relay_address", e.relay_address);
  o.opt_text("community_name", e.community_name);
  o.count("board_count", e.board_count);
}
template <class Out> void fields(const events::MessageAckReceived& e, Out& o) {
  o.text("message_id", e.message_id);
  o.text("conversation_id", e.conversation_id);
  o.text("status", e.status);
  o.number("timestamp", e.timestamp);
}
template <class Out> void fields(const events::WallPostSynced& e, Out& o) {
  o.text("relay_peer_id", e.relay_peer_id);
  o.text("post_id", e.post_id);
}
template <class Out> void fields(const events::WallPostsReceived& e, Out& o) {
  o.text("relay_peer_id", e.relay_peer_id);
  o.text("author_peer_id", e.author_peer_id);
  o.count("post_count", e.post_count);
}
template <class Out> void fields(const events::WallPostDeletedOnRelay& e, Out& o) {
  o.text("relay_peer_id", e.relay_peer_id);
  o.text("post_id", e.post_id);
}
template <class Out> void fields(const events::MediaFetched& e, Out& o) {
  o.text("peer_id", e.peer_id);
  o.text("media_hash", e.media_hash);
}

struct KindNames {
  const char* type;
  const char* name;
};
// Indexed by the variant's index.
constexpr KindNames kKinds[] = {
    {"peer_discovered", "PeerDiscovered"},
    {"peer_expired", "PeerExpired"},
    {"peer_connected", "PeerConnected"},
    {"peer_disconnected", "PeerDisconnected"},
    {"external_address_discovered", "ExternalAddressDiscovered"},
    {"listening_on", "ListeningOn"},
    {"message_received", "MessageReceived"},
    {"status_changed", "StatusChanged"},
    {"contact_added", "ContactAdded"},
    {"nat_status_changed", "NatStatusChanged"},
    {"relay_connected", "RelayConnected"},
    {"hole_punch_succeeded", "HolePunchSucceeded"},
    {"content_manifest_received", "ContentManifestReceived"},
    {"content_fetched", "ContentFetched"},
    {"content_sync_error", "ContentSyncError"},
    {"board_list_received", "BoardListReceived"},
    {"board_posts_received", "BoardPostsReceived"},
    {"board_post_submitted", "BoardPostSubmitted"},
    {"board_sync_error", "BoardSyncError"},
    {"community_auto_joined", "CommunityAutoJoined"},
    {"message_ack_received", "MessageAckReceived"},
    {"wall_post_synced", "WallPostSynced"},
    {"wall_posts_received", "WallPostsReceived"},
    {"wall_post_deleted_on_relay", "WallPostDeletedOnRelay"},
    {"media_fetched", "MediaFetched"},
};
static_assert(std::size(kKinds) == std::variant_size_v<NetworkEvent>);

Json string_array(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace

std::string_view nat_status_text(NatStatus s) {
  switch (s) {
    case NatStatus::Unknown: return "unknown";
    case NatStatus::Public: return "public";
    case NatStatus::Private: return "private";
    case NatStatus::BehindNat: return "behind_nat";
  }
  return "unknown";
}

std::string_view nat_status_log_text(NatStatus s) {
  switch (s) {
    case NatStatus::Unknown: return "Unknown";
    case NatStatus::Public: return "Public";
    case NatStatus::Private: return "Private";
    case NatStatus::BehindNat: return "BehindNat";
  }
  return "Unknown";
}

Json nat_status_to_json(NatStatus s) { return Json(std::string(nat_status_text(s))); }

std::string_view network_status_text(NetworkStatus s) {
  switch (s) {
    case NetworkStatus::Disconnected: return "disconnected";
    case NetworkStatus::Connecting: return "connecting";
    case NetworkStatus::Connected: return "connected";
  }
  return "disconnected";
}

Json to_json(const PeerInfo& p) {
  Json j = Json::object();
  j["peerId"] = p.peer_id;
  j["addresses"] = string_array(p.addresses);
  j["protocolVersion"] = p.protocol_version ? Json(*p.protocol_version) : Json(nullptr);
  j["agentVersion"] = p.agent_version ? Json(*p.agent_version) : Json(nullptr);
  j["isConnected"] = p.is_connected;
  j["lastSeen"] = p.last_seen ? Json(*p.last_seen) : Json(nullptr);
  return j;
}

Json to_json(const NetworkStats& s) {
  Json j = Json::object();
  j["connectedPeers"] = s.connected_peers;
  j["totalBytesIn"] = s.total_bytes_in;
  j["totalBytesOut"] = s.total_bytes_out;
  j["uptimeSeconds"] = s.uptime_seconds;
  j["natStatus"] = std::string(nat_status_text(s.nat_status));
  j["relayAddresses"] = string_array(s.relay_addresses);
  j["externalAddresses"] = string_array(s.external_addresses);
  return j;
}

std::string_view event_type(const NetworkEvent& e) { return kKinds[e.index()].type; }
std::string_view event_kind_name(const NetworkEvent& e) { return kKinds[e.index()].name; }

Json to_json(const NetworkEvent& e) {
  Json j = Json::object();
  j["type"] = std::string(event_type(e));
  JsonOut out{j};
  std::visit([&](const auto& v) { fields(v, out); }, e);
  return j;
}

std::string to_debug_string(const NetworkEvent& e) {
  DebugOut out;
  out.s = std::string(event_kind_name(e));
  std::visit([&](const auto& v) { fields(v, out); }, e);
  return out.finish();
}

}  // namespace ostrel::p2p

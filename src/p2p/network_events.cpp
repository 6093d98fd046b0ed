/*
 * Turns network events and status records into JSON and turns events into a log line as well. Both
 * event forms share one path: std::visit finds the concrete record, write_fields pairs its members
 * with the keys in kKinds, and the put method of a JsonOut or DebugOut appends each pair. The
 * table and the NetworkEvent variant must therefore stay in step, since the variant's index
 * selects the row. PeerInfo and NetworkStats bypass the table and spell out their keys by hand.
 */
#include "src/p2p/network_events.h"

#include <algorithm>
#include <array>
#include <tuple>

#include <fmt/format.h>


namespace ostrel::p2p {
namespace {

// Each kind's "type" text, its name, and the JSON keys of its fields in
// declaration order; indexed by the variant's index.
struct Kind {
  std::string_view type;
  std::string_view name;
  // Unused trailing slots stay empty, and key_count takes the first empty one as the end of the
  // row.
  std::array<std::string_view, 4> keys;
};
constexpr Kind kKinds[] = {
    {"peer_discovered", "PeerDiscovered", {"peer_id"}},
    {"peer_expired", "PeerExpired", {"peer_id"}},
    {"peer_connected", "PeerConnected", {"peer_id"}},
    {"peer_disconnected", "PeerDisconnected", {"peer_id"}},
    {"external_address_discovered", "ExternalAddressDiscovered", {"address"}},
    {"listening_on", "ListeningOn", {"address"}},
    {"message_received", "MessageReceived", {"peer_id", "protocol", "payload"}},
    {"status_changed", "StatusChanged", {"status"}},
    {"contact_added", "ContactAdded", {"peer_id", "display_name", "updated"}},
    {"nat_status_changed", "NatStatusChanged", {"status"}},
    {"relay_connected", "RelayConnected", {"relay_address"}},
    {"hole_punch_succeeded", "HolePunchSucceeded", {"peer_id"}},
    {"content_manifest_received", "ContentManifestReceived", {"peer_id", "post_count", "has_more"}},
    {"content_fetched", "ContentFetched", {"peer_id", "post_id"}},
    {"content_sync_error", "ContentSyncError", {"peer_id", "error"}},
    {"board_list_received", "BoardListReceived", {"relay_peer_id", "board_count"}},
    {"board_posts_received", "BoardPostsReceived", {"relay_peer_id", "board_id", "post_count"}},
    {"board_post_submitted", "BoardPostSubmitted", {"relay_peer_id", "post_id"}},
    {"board_sync_error", "BoardSyncError", {"relay_peer_id", "error"}},
    {"community_auto_joined", "CommunityAutoJoined", {"relay_peer_id", "relay_address", "community_name", "board_count"}},
    {"message_ack_received", "MessageAckReceived", {"message_id", "conversation_id", "status", "timestamp"}},
    {"wall_post_synced", "WallPostSynced", {"relay_peer_id", "post_id"}},
    {"wall_posts_received", "WallPostsReceived", {"relay_peer_id", "author_peer_id", "post_count"}},
    {"wall_post_deleted_on_relay", "WallPostDeletedOnRelay", {"relay_peer_id", "post_id"}},
    {"media_fetched", "MediaFetched", {"peer_id", "media_hash"}},
    {"content_deleted", "ContentDeleted", {"peer_id", "post_id"}},
    {"media_fetch_failed", "MediaFetchFailed", {"peer_id", "media_hash", "error"}},
    {"media_serve_failed", "MediaServeFailed", {"peer_id", "media_hash", "error"}},
};
// Compares only the number of rows. Two swapped rows with equally many keys, such as PeerConnected
// and PeerDisconnected, would still compile and mislabel both events, so insert each row at its
// variant position.
static_assert(std::size(kKinds) == std::variant_size_v<NetworkEvent>);

// The row for MessageReceived fills three of four slots, giving 3. A full row such as
// CommunityAutoJoined stops at 4 because the size is tested before the slot is read.
constexpr std::size_t key_count(std::size_t index) {
  std::size_t n = 0;
  while (n < kKinds[index].keys.size() && !kKinds[index].keys[n].empty()) ++n;
  return n;
}

template <class E, std::size_t I = 0>
constexpr std::size_t kind_index() {
  if constexpr (std::is_same_v<E, std::variant_alternative_t<I, NetworkEvent>>) {
    return I;
  } else {
    return kind_index<E, I + 1>();
  }
}

// A record's members in declaration order. A key count that differs from
// the record's member count does not compile.
template <std::size_t N, class E>
auto members(const E& e) {
  // A kind with no fields, or with more than four, needs a new branch here; a fifth field also
  // needs a longer keys array.
  static_assert(N >= 1 && N <= 4);
  if constexpr (N == 1) {
    const auto& [a] = e;
    // The tuple holds references into `e`, so it must not outlive the record.
    return std::tie(a);
  } else if constexpr (N == 2) {
    const auto& [a, b] = e;
    return std::tie(a, b);
  } else if constexpr (N == 3) {
    const auto& [a, b, c] = e;
    return std::tie(a, b, c);
  } else {
    const auto& [a, b, c, d] = e;
    return std::tie(a, b, c, d);
  }
}

// Hands each field of `e`, with its key, to `out.put`, in table order.
template <class Out, class E>
void write_fields(const E& e, Out& out) {
  constexpr std::size_t index = kind_index<E>();
  std::apply(
      [&](const auto&... values) {
        // The comma fold runs left to right, so the nth value meets the nth key.
        std::size_t i = 0;
        (out.put(kKinds[index].keys[i++], values), ...);
      },
      members<key_count(index)>(e));
}

struct JsonOut {
  Json& j;
  template <class T>
  void put(std::string_view key, const T& v) {
    // ordered_json appends a new key at the end, which keeps the fields in table order.
    j[std::string(key)] = value(v);
  }
  // The overload is chosen by the member's exact type. A plain int member would be ambiguous
  // between the integer and bool forms and not compile. Texts go out whole here, unlike in
  // DebugOut.
  static Json value(const std::string& v) { return v; }
  // An absent value is written as null, so the key is present either way.
  static Json value(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
  static Json value(std::uint64_t v) { return v; }
  static Json value(std::int64_t v) { return v; }
  static Json value(bool v) { return v; }
  static Json value(const std::vector<std::uint8_t>& v) {
    // Starting from an array makes an empty payload [] instead of null; bytes 1 and 255 become
    // [1,255].
    Json a = Json::array();
    for (auto b : v) a.push_back(b);
    return a;
  }
  static Json value(NatStatus v) { return std::string(nat_status_text(v)); }
  static Json value(NetworkStatus v) { return std::string(network_status_text(v)); }
};

// Builds text such as PeerConnected { peer_id: "abc" }. The caller puts the kind's name in `s`
// before the first put, and `first` records whether the brace is still to be opened.
struct DebugOut {
  std::string s;
  bool first = true;
  template <class T>
  void put(std::string_view key, const T& v) {
    s += first ? " { " : ", ";
    first = false;
    s += key;
    s += ": ";
    s += value(v);
  }
  // Quoted with escapes, the text cut so that the quoted form keeps within
  // the bound however many escapes it needs.
  static std::string value(const std::string& v) {
    std::string text = clip_peer_text(v);
    std::string out = fmt::format("{:?}", text);
    // Quoting adds two bytes, hence the + 2. The excess is measured on the quoted form and taken
    // off the raw text: 100 bytes that quote to 10 over the bound are clipped again with a limit
    // of 90. The min keeps that limit at 3 or more, so the unsigned subtraction cannot wrap.
    while (out.size() > kMaxPeerTextBytes + 2 && text.size() > 3) {
      text = clip_peer_text(text, text.size() - std::min(text.size() - 3, out.size() - kMaxPeerTextBytes - 2));
      out = fmt::format("{:?}", text);
    }
    return out;
  }
  // The inner text keeps its quotes, so a name that reads None shows as Some("None") and differs
  // from an absent one.
  static std::string value(const std::optional<std::string>& v) {
    return v ? "Some(" + value(*v) + ")" : std::string("None");
  }
  static std::string value(std::uint64_t v) { return std::to_string(v); }
  static std::string value(std::int64_t v) { return std::to_string(v); }
  static std::string value(bool v) { return v ? "true" : "false"; }
  // Only the size: the bytes of a message stay out of log lines.
  static std::string value(const std::vector<std::uint8_t>& v) { return fmt::format("<{} bytes>", v.size()); }
  static std::string value(NatStatus v) { return std::string(nat_status_log_text(v)); }
  static std::string value(NetworkStatus v) { return std::string(network_status_log_text(v)); }
  // Closes the brace only if a put opened it.
  std::string finish() { return first ? s : s + " }"; }
};

Json string_array(const std::vector<std::string>& v) {
  // An empty list must come out as [], which a default-constructed Json, being null, would not
  // give.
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
  // Reached only by a value outside the enumerators, such as one cast from an integer.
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

std::string_view network_status_log_text(NetworkStatus s) {
  switch (s) {
    case NetworkStatus::Disconnected: return "Disconnected";
    case NetworkStatus::Connecting: return "Connecting";
    case NetworkStatus::Connected: return "Connected";
  }
  return "Disconnected";
}

// Keys are camelCase here, while event keys are snake_case. A new member appears in the JSON only
// once a line is added for it.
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
  // Uses the same text as the status field of a nat_status_changed event, so both spell a state
  // alike.
  j["natStatus"] = std::string(nat_status_text(s.nat_status));
  j["relayAddresses"] = string_array(s.relay_addresses);
  j["externalAddresses"] = string_array(s.external_addresses);
  return j;
}

// The view points at static table text and may outlive the event. The variant must hold a value,
// as a valueless one has no row.
std::string_view event_type(const NetworkEvent& e) { return kKinds[e.index()].type; }
std::string_view event_kind_name(const NetworkEvent& e) { return kKinds[e.index()].name; }

Json to_json(const NetworkEvent& e) {
  Json j = Json::object();
  // Set before the fields so that it comes first. No field may use the key "type", or it would
  // overwrite this one.
  j["type"] = std::string(event_type(e));
  JsonOut out{j};
  std::visit([&](const auto& v) { write_fields(v, out); }, e);
  return j;
}

std::string to_debug_string(const NetworkEvent& e) {
  DebugOut out;
  // The name has to be in place before the visit, because put only appends.
  out.s = std::string(event_kind_name(e));
  std::visit([&](const auto& v) { write_fields(v, out); }, e);
  return out.finish();
}

}  // namespace ostrel::p2p

// JSON and text forms of the network events and status records.
#include <gtest/gtest.h>

#include <set>

#include "src/p2p/network_events.h"

namespace ostrel::p2p {
namespace {

// Compares the finished strings, not parsed values, so a renamed key, a changed field order or a
// null that turns into a missing key fails a test. A table of sample events goes through to_json,
// and a template then builds one event for each alternative of the NetworkEvent variant to check
// the tags. The log form from to_debug_string is checked apart, because it spells enums and
// missing values in its own way and bounds long text. The status records come last, with their
// camelCase keys. The tests share no state and can run in any order.
struct JsonCase {
  const char* name;
  NetworkEvent event;
  const char* json;
};

TEST(NetworkEventJson, EachKindIsTaggedAndKeepsFieldOrder) {
  // The values sit at the edges of the format: an empty payload stays an empty array, bytes are
  // written as numbers (0, 255, 7), a missing community name becomes null, and a timestamp may be
  // negative.
  const JsonCase cases[] = {
      {"peer connected", events::PeerConnected{"12D3A"}, R"({"type":"peer_connected","peer_id":"12D3A"})"},
      {"empty payload", events::MessageReceived{"p", "messaging", {}},
       R"({"type":"message_received","peer_id":"p","protocol":"messaging","payload":[]})"},
      {"payload bytes", events::MessageReceived{"p", "messaging", {0, 255, 7}},
       R"({"type":"message_received","peer_id":"p","protocol":"messaging","payload":[0,255,7]})"},
      {"unnamed community", events::CommunityAutoJoined{"r", "/ip4/1.2.3.4/tcp/1", std::nullopt, 2},
       R"({"type":"community_auto_joined","relay_peer_id":"r","relay_address":"/ip4/1.2.3.4/tcp/1","community_name":null,"board_count":2})"},
      {"negative timestamp", events::MessageAckReceived{"m", "c", "read", -5},
       R"({"type":"message_ack_received","message_id":"m","conversation_id":"c","status":"read","timestamp":-5})"},
      {"nat status", events::NatStatusChanged{NatStatus::BehindNat}, R"({"type":"nat_status_changed","status":"behind_nat"})"},
      {"network status", events::StatusChanged{NetworkStatus::Connecting}, R"({"type":"status_changed","status":"connecting"})"},
      {"manifest", events::ContentManifestReceived{"p", 3, false},
       R"({"type":"content_manifest_received","peer_id":"p","post_count":3,"has_more":false})"},
      {"relay", events::RelayConnected{"/p2p/R/p2p-circuit/p2p/L"}, R"({"type":"relay_connected","relay_address":"/p2p/R/p2p-circuit/p2p/L"})"},
      {"wall deleted", events::WallPostDeletedOnRelay{"r", "x"}, R"({"type":"wall_post_deleted_on_relay","relay_peer_id":"r","post_id":"x"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // dump() without an indent gives the compact one-line form. Comparing it as text is what makes
    // the order of the fields count.
    EXPECT_EQ(to_json(c.event).dump(), c.json);
  }
}

// Every one of the 27 kinds has its own "type" text, written first.
template <std::size_t... I>
std::vector<std::string> all_types(std::index_sequence<I...>) {
  // Both packs expand into one list: with n kinds, entries 0 to n-1 hold the first key of each
  // JSON object and entries n to 2n-1 the event_type texts. Each kind is built by index with no
  // arguments, so a new kind must be default constructible. The std::string copies are made while
  // the temporary JSON object still exists.
  return {std::string(to_json(NetworkEvent(std::in_place_index<I>)).begin().key())...,
          std::string(event_type(NetworkEvent(std::in_place_index<I>)))...};
}

TEST(NetworkEventJson, KindsHaveDistinctTypes) {
  constexpr auto n = std::variant_size_v<NetworkEvent>;
  auto v = all_types(std::make_index_sequence<n>{});
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(v[i], "type");
  // Starts at n to skip the keys, which are all alike. Two kinds sharing a text would collapse
  // into one entry and leave the set smaller than n.
  std::set<std::string> types(v.begin() + n, v.end());
  EXPECT_EQ(types.size(), n);
  EXPECT_EQ(event_type(NetworkEvent(events::MediaFetched{})), "media_fetched");
  EXPECT_EQ(event_type(NetworkEvent(events::ContentDeleted{})), "content_deleted");
  EXPECT_EQ(event_type(NetworkEvent(events::MediaFetchFailed{})), "media_fetch_failed");
  EXPECT_EQ(event_type(NetworkEvent(events::MediaServeFailed{})), "media_serve_failed");
}

TEST(NetworkEventText, NamesKindAndFields) {
  EXPECT_EQ(to_debug_string(events::PeerConnected{"abc"}), R"(PeerConnected { peer_id: "abc" })");
  // A missing value reads None here, where the JSON has null.
  EXPECT_EQ(to_debug_string(events::CommunityAutoJoined{"r", "a", std::nullopt, 1}),
            R"(CommunityAutoJoined { relay_peer_id: "r", relay_address: "a", community_name: None, board_count: 1 })");
  EXPECT_EQ(to_debug_string(events::NatStatusChanged{NatStatus::Private}), "NatStatusChanged { status: Private }");
  EXPECT_EQ(to_debug_string(events::StatusChanged{NetworkStatus::Connected}), "StatusChanged { status: Connected }");
  EXPECT_EQ(to_debug_string(events::MessageAckReceived{"m", "c", "read", -5}),
            R"(MessageAckReceived { message_id: "m", conversation_id: "c", status: "read", timestamp: -5 })");
}

// A text a peer sent is cut short in the line, at a character boundary.
TEST(NetworkEventText, LongTextsAreClipped) {
  const std::string relay(5000, 'r');
  const std::string line = to_debug_string(events::BoardSyncError{"r", relay});
  // The ellipsis takes three bytes in UTF-8, so kMaxPeerTextBytes - 3 letters plus the ellipsis
  // fill the bound exactly.
  EXPECT_EQ(line, R"(BoardSyncError { relay_peer_id: "r", error: ")" + std::string(kMaxPeerTextBytes - 3, 'r') +
                      R"(…" })");
  // Text that needs escapes is cut further, so that the quoted form keeps the bound.
  const std::string prefix = R"(BoardSyncError { relay_peer_id: "r", error: )";
  for (const std::string& escaped : {std::string(5000, '\\'), std::string(5000, '"'), std::string(300, '\n')}) {
    const std::string shown = to_debug_string(events::BoardSyncError{"r", escaped});
    // Stops the test if the prefix differs, since the length worked out below counts on it.
    ASSERT_EQ(shown.substr(0, prefix.size()), prefix);
    // Taking off the prefix and the closing " }" (2 bytes) leaves the quoted text. The 2 added to
    // the bound are its two quotation marks.
    EXPECT_LE(shown.size() - prefix.size() - 2, kMaxPeerTextBytes + 2) << shown;
    // Six bytes: three for the ellipsis, then the quotation mark, the space and the brace. The cut
    // therefore falls inside the quotes and leaves them closed.
    EXPECT_EQ(shown.substr(shown.size() - 6), "…\" }");
  }
}

// The bytes of a message never reach a log line: only their number.
TEST(NetworkEventText, PayloadShowsOnlyItsSize) {
  EXPECT_EQ(to_debug_string(events::MessageReceived{"p", "messaging", {104, 105, 33}}),
            R"(MessageReceived { peer_id: "p", protocol: "messaging", payload: <3 bytes> })");
}

TEST(StatusRecords, PeerInfoAndFreshStatsWriteNulls) {
  // The two versions are unset and must still be written, as null.
  PeerInfo p{"12D3", {"/ip4/127.0.0.1/tcp/5"}, std::nullopt, std::nullopt, true, 42};
  EXPECT_EQ(to_json(p).dump(),
            R"({"peerId":"12D3","addresses":["/ip4/127.0.0.1/tcp/5"],"protocolVersion":null,"agentVersion":null,"isConnected":true,"lastSeen":42})");
  EXPECT_EQ(to_json(NetworkStats{}).dump(),
            R"({"connectedPeers":0,"totalBytesIn":0,"totalBytesOut":0,"uptimeSeconds":0,"natStatus":"unknown","relayAddresses":[],"externalAddresses":[]})");
  EXPECT_EQ(nat_status_to_json(NatStatus::Public).dump(), R"("public")");
}

}  // namespace
}  // namespace ostrel::p2p

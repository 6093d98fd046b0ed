/*
 * Checks the translation between Message values and wire bytes in both directions. A frame is a
 * varint length followed by a protobuf body: read_frame() takes one frame off the front of a
 * buffer, and decode_body() turns its body into a Message. Framing and decoding fail separately,
 * so the tests feed each with its own bad input. A bad peer entry costs only that entry, whereas a
 * bad type or size costs the whole message.
 */
#include "netstack/protocols/kad/kad_message.h"

#include <gtest/gtest.h>

#include "netstack/core/varint.h"
#include "netstack/protocols/kad/kad.pb.h"

namespace netstack::kad {
namespace {

Multiaddr addr(std::string_view text) { return Multiaddr::from_string(text).value(); }

// Fills all parts of a message with different values, so that one lost or swapped in encoding
// breaks the equality check. The peer ids are random on each call, so two samples never compare
// equal.
Message sample() {
  Message m;
  m.type = MessageType::get_providers;
  m.key = {1, 2, 3};
  m.record = WireRecord{{9}, {8, 7}};
  m.closer_peers.push_back(PeerInfo{PeerId::random(), {addr("/ip4/1.2.3.4/tcp/1")}, ConnectionType::connected});
  m.provider_peers.push_back(PeerInfo{PeerId::random(), {}, ConnectionType::cannot_connect});
  return m;
}

TEST(KadMessage, messages_survive_a_round_trip_through_a_frame) {
  const Message m = sample();
  Bytes frame = encode_frame(m);
  auto read = read_frame(frame);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->status, FrameRead::Status::complete);
  // Counts the length prefix as well as the body, so a reader can skip this many bytes to reach
  // the next frame.
  EXPECT_EQ(read->consumed, frame.size());
  auto back = decode_body(read->body);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);
}

TEST(KadMessage, frames_are_read_only_when_whole) {
  Bytes two = encode_frame(sample());
  // Taken before the second frame is appended, as it marks the boundary between the two.
  const std::size_t first = two.size();
  Bytes more = encode_frame(Message{MessageType::find_node, {4}, std::nullopt, {}, {}});
  two.insert(two.end(), more.begin(), more.end());

  // No bytes, one byte of the prefix, and a frame one byte short. All three give a valid result
  // with status incomplete rather than an error, because the rest may still arrive.
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, first - 1}) {
    SCOPED_TRACE(cut);
    auto r = read_frame(BytesView(two).first(cut));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, FrameRead::Status::incomplete);
  }
  auto r = read_frame(two);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->consumed, first);  // only the first of two messages
  auto second = read_frame(BytesView(two).subspan(first));
  ASSERT_TRUE(second);
  EXPECT_EQ(decode_body(second->body)->type, MessageType::find_node);
}

TEST(KadMessage, oversized_and_malformed_input_is_refused) {
  Bytes big_prefix;
  append_varint(big_prefix, kMaxMessageSize + 1);
  auto r = read_frame(big_prefix);  // refused before any body byte arrives
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), make_error_code(Error::message_too_large));

  // 0x81 contributes the value 1 and announces another byte, and 0x00 adds nothing. The number 1
  // fits in a single byte, so this longer spelling is refused.
  auto non_minimal = read_frame(Bytes{0x81, 0x00});
  ASSERT_FALSE(non_minimal);
  EXPECT_EQ(non_minimal.error(), make_error_code(Error::malformed_message));

  struct Case {
    const char* name;
    Bytes body;
    Error expected;
  };
  pb::Message unknown_type;
  // The cast puts a number into the protobuf message that stands for no known type, which the
  // enum's named values could not do.
  unknown_type.set_type(static_cast<pb::Message_MessageType>(9));
  std::string unknown = unknown_type.SerializeAsString();
  // The oversized body is all zeros and would not parse as protobuf either. Expecting
  // message_too_large therefore requires the size check to come before parsing.
  const Case cases[] = {
      {"not protobuf", Bytes{0xff, 0xff, 0xff}, Error::malformed_message},
      {"unknown message type", Bytes(unknown.begin(), unknown.end()), Error::malformed_message},
      {"body over the limit", Bytes(kMaxMessageSize + 1, 0), Error::message_too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decode_body(c.body);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), make_error_code(c.expected));
  }
}

TEST(KadMessage, peers_and_addresses_that_do_not_decode_are_dropped_singly) {
  pb::Message m;
  m.set_type(pb::Message_MessageType_FIND_NODE);
  const PeerId good = PeerId::random();
  auto* p1 = m.add_closerpeers();
  p1->set_id("not a multihash");
  auto* p2 = m.add_closerpeers();
  p2->set_id(std::string(good.bytes().begin(), good.bytes().end()));
  const Multiaddr a = addr("/ip4/1.2.3.4/tcp/1");
  p2->add_addrs(std::string(a.bytes().begin(), a.bytes().end()));
  // Sits next to a good address in the same peer, to show that a bad address does not take its
  // peer down with it.
  p2->add_addrs("\xff\xff\xff\xff");
  std::string body = m.SerializeAsString();

  auto decoded = decode_body(as_bytes(body));
  ASSERT_TRUE(decoded);
  // Of two peers the one with the unreadable id is gone, and the other keeps one of its two
  // addresses.
  ASSERT_EQ(decoded->closer_peers.size(), 1u);
  EXPECT_EQ(decoded->closer_peers[0].id, good);
  EXPECT_EQ(decoded->closer_peers[0].addresses, std::vector{a});
}

}  // namespace
}  // namespace netstack::kad

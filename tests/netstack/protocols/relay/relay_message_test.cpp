/*
 * Checks how hop and stop messages are turned into protobuf bytes and back, and what the decoder
 * accepts, drops or refuses. Round trips compare whole structs, while other cases build their
 * bytes with the generated protobuf classes or by hand, to get input that the encoder is not asked
 * to produce. A message that cannot be used gives one common error, but a bad address inside a
 * reservation costs only that address. The last test ties the numeric status codes to the errors
 * callers see.
 */
#include "netstack/protocols/relay/relay_message.h"

#include <gtest/gtest.h>

#include "netstack/core/varint.h"
#include "netstack/protocols/relay/relay.pb.h"

namespace netstack::relay {
namespace {

Multiaddr addr(const char* text) { return Multiaddr::from_string(text).value(); }

TEST(RelayMessage, round_trips) {
  HopMessage status;
  status.type = HopType::status;
  status.status = static_cast<std::uint32_t>(Status::ok);
  // Filling the nested reservation and limit makes the comparison cover their addresses, voucher
  // bytes and numbers as well as the status.
  status.reservation = Reservation{1700000000, {addr("/ip4/1.2.3.4/tcp/4001")}, Bytes{1, 2, 3}};
  status.limit = Limit{std::chrono::seconds(120), 131072};
  EXPECT_EQ(decode_hop(encode(status)).value(), status);

  const HopMessage connect = connect_request(PeerId::random());
  EXPECT_EQ(decode_hop(encode(connect)).value(), connect);
  EXPECT_EQ(decode_hop(encode(reserve_request())).value(), reserve_request());

  StopMessage stop;
  stop.type = StopType::connect;
  stop.peer = PeerInfo{PeerId::random(), {addr("/ip4/5.6.7.8/udp/1/quic-v1")}};
  // Only one half of the limit is set, which checks that a missing duration comes back as missing
  // and not as zero seconds.
  stop.limit = Limit{std::nullopt, 4096};
  EXPECT_EQ(decode_stop(encode(stop)).value(), stop);
  // The literal number pins the code sent on the wire, which a comparison with the enum would not
  // do.
  EXPECT_EQ(decode_stop(encode(stop_status(Status::no_reservation))).value().status, 204u);
}

TEST(RelayMessage, zero_limits_mean_none) {
  pb::HopMessage msg;
  msg.set_type(pb::HopMessage::STATUS);
  msg.set_status(pb::OK);
  // Zeros set explicitly must read the same as fields left out. The limit itself stays present,
  // but both of its parts are empty.
  msg.mutable_limit()->set_duration(0);
  msg.mutable_limit()->set_data(0);
  const std::string bytes = msg.SerializeAsString();
  auto m = decode_hop(as_bytes(bytes)).value();
  ASSERT_TRUE(m.limit);
  EXPECT_EQ(*m.limit, Limit{});
}

TEST(RelayMessage, keeps_good_addresses_and_drops_bad_ones) {
  pb::HopMessage msg;
  msg.set_type(pb::HopMessage::STATUS);
  auto* r = msg.mutable_reservation();
  r->add_addrs(std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 11));  // not a multiaddr
  const auto good = addr("/ip4/9.9.9.9/tcp/1");
  r->add_addrs(std::string(good.bytes().begin(), good.bytes().end()));
  // With the one above this makes kMaxAddresses + 6 good addresses after a bad one. The result
  // must hold exactly kMaxAddresses, so the bad address neither fails the message nor uses up a
  // place, and the surplus is cut off.
  for (std::size_t i = 0; i < kMaxAddresses + 5; ++i) r->add_addrs(std::string(good.bytes().begin(), good.bytes().end()));
  const std::string bytes = msg.SerializeAsString();
  auto m = decode_hop(as_bytes(bytes)).value();
  ASSERT_TRUE(m.reservation);
  EXPECT_EQ(m.reservation->addresses.size(), kMaxAddresses);
  EXPECT_EQ(m.reservation->addresses.front(), good);
}

TEST(RelayMessage, refuses_malformed_input) {
  // The type is left unset on purpose. That is why the table serialises this message with the
  // partial variant, which skips the check for required fields.
  pb::HopMessage no_type;
  no_type.set_status(pb::OK);
  pb::HopMessage bad_peer;
  bad_peer.set_type(pb::HopMessage::CONNECT);
  bad_peer.mutable_peer()->set_id("not a peer id");
  pb::StopMessage stop_bad_peer;
  stop_bad_peer.set_type(pb::StopMessage::CONNECT);
  stop_bad_peer.mutable_peer()->set_id("");
  pb::HopMessage unknown_type;
  unknown_type.set_type(pb::HopMessage::STATUS);
  std::string unknown_type_bytes = unknown_type.SerializeAsString();
  // Byte 0 is the field's tag and byte 1 its value, so this changes nothing but the type. The
  // generated setter takes only the enum, hence the edit on the bytes.
  unknown_type_bytes[1] = 9;  // type 9 does not exist

  // The stop flag selects the decoder, since hop and stop messages have separate ones.
  const struct {
    const char* name;
    std::string bytes;
    bool stop;
  } cases[] = {
      {"missing type", no_type.SerializePartialAsString(), false},
      {"connect with a bad peer id", bad_peer.SerializeAsString(), false},
      {"stop with an empty peer id", stop_bad_peer.SerializeAsString(), true},
      {"unknown type", unknown_type_bytes, false},
      {"truncated field", std::string("\x08\x02\x12\x05\x0a", 5), false},
      {"garbage", std::string("\xff\xff\xff\xff", 4), true},
      {"past the size limit", std::string(kMaxMessageSize + 1, '\0'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The decoders return different message types, so only their errors can share a variable. Each
    // row must fail for error() to be meaningful.
    auto r = c.stop ? decode_stop(as_bytes(c.bytes)).error() : decode_hop(as_bytes(c.bytes)).error();
    EXPECT_EQ(r, Error::malformed_message);
  }
}

TEST(RelayMessage, status_codes_map_to_errors) {
  const struct {
    // Codes are written as plain numbers so that a changed enum value shows up here. Success maps
    // to no error, and a code outside the known set gets an error of its own.
    std::uint32_t status;
    std::optional<Error> error;
  } cases[] = {
      {100, std::nullopt},
      {200, Error::reservation_refused},
      {201, Error::resource_limit_exceeded},
      {202, Error::permission_denied},
      {203, Error::connection_failed},
      {204, Error::no_reservation},
      {400, Error::malformed_message},
      {401, Error::unexpected_message},
      {999, Error::unknown_status},
  };
  for (const auto& c : cases) EXPECT_EQ(error_for_status(c.status), c.error) << c.status;
  // The text begins with the category name, which shows in logs that the error came from the relay
  // code.
  EXPECT_EQ(make_error_code(Error::no_reservation).message(), "relay: no reservation");
}

}  // namespace
}  // namespace netstack::relay

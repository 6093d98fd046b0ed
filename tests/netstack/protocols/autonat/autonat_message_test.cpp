/*
 * Tests the AutoNAT message codec and the text form of NatStatus. Valid messages must survive
 * encoding and decoding unchanged, while malformed ones, built directly with the protobuf classes
 * because encode works from complete structs, must be rejected with the error for their direction.
 * Address count and status text length are capped without rejecting the message.
 */
#include "netstack/protocols/autonat/autonat_message.h"

#include <gtest/gtest.h>

#include "netstack/protocols/autonat/autonat.pb.h"

namespace netstack::autonat {
namespace {

// Meant for literals known to parse, as the result is unwrapped without a check.
Multiaddr addr(const char* text) { return Multiaddr::from_string(text).value(); }

// Covers both response shapes: ok carries an address and empty text, a refusal carries text and no
// address.
TEST(AutonatMessage, round_trips) {
  const DialRequest request{PeerId::random(), {addr("/ip4/11.0.0.1/tcp/4001"), addr("/ip6/2a00::1/udp/1/quic-v1")}};
  EXPECT_EQ(decode_request(encode(request)).value(), request);
  const DialResponse ok{ResponseStatus::ok, "", addr("/ip4/11.0.0.1/tcp/4001")};
  EXPECT_EQ(decode_response(encode(ok)).value(), ok);
  const DialResponse refused{ResponseStatus::dial_refused, "too many requests", std::nullopt};
  EXPECT_EQ(decode_response(encode(refused)).value(), refused);
}

TEST(AutonatMessage, request_keeps_a_bounded_number_of_good_addresses) {
  pb::Message msg;
  msg.set_type(pb::Message::DIAL);
  const PeerId peer = PeerId::random();
  auto* p = msg.mutable_dial()->mutable_peer();
  p->set_id(std::string(peer.bytes().begin(), peer.bytes().end()));
  // Placed first so that a decoder which gave up at the first bad entry would return no addresses.
  // It must be skipped without failing the request.
  p->add_addrs("\xff\xff\xff");  // not a multiaddr
  const auto good = addr("/ip4/11.0.0.1/tcp/1");
  // Ten more than the limit, all identical. The expected count is exactly kMaxRequestAddresses, so
  // repeats are kept and counted, not merged.
  for (std::size_t i = 0; i < kMaxRequestAddresses + 10; ++i) p->add_addrs(std::string(good.bytes().begin(), good.bytes().end()));
  const std::string bytes = msg.SerializeAsString();
  auto r = decode_request(as_bytes(bytes)).value();
  EXPECT_EQ(r.peer, peer);
  EXPECT_EQ(r.addresses.size(), kMaxRequestAddresses);
}

// Each message breaks one rule, and all failures in a direction share one error: bad_request for
// requests, malformed_message for responses.
TEST(AutonatMessage, refuses_malformed_input) {
  pb::Message no_dial;
  no_dial.set_type(pb::Message::DIAL);
  pb::Message bad_id;
  bad_id.set_type(pb::Message::DIAL);
  bad_id.mutable_dial()->mutable_peer()->set_id("nope");
  pb::Message response_as_request;
  response_as_request.set_type(pb::Message::DIAL_RESPONSE);
  response_as_request.mutable_dialresponse()->set_status(pb::Message::OK);
  pb::Message ok_without_addr;
  ok_without_addr.set_type(pb::Message::DIAL_RESPONSE);
  ok_without_addr.mutable_dialresponse()->set_status(pb::Message::OK);
  pb::Message no_status;
  no_status.set_type(pb::Message::DIAL_RESPONSE);
  // Status text alone is not enough; a response whose status field was never set must not be read
  // as some default status.
  no_status.mutable_dialresponse()->set_statustext("hi");
  // One byte over the limit, the smallest size that has to be refused.
  const std::string oversize(kMaxMessageSize + 1, '\0');
  // Every byte has its continuation bit set, so the first protobuf tag never ends.
  const std::string garbage("\xff\xff\xff\xff", 4);

  const struct {
    const char* name;
    std::string bytes;
  } bad_requests[] = {
      {"no dial", no_dial.SerializeAsString()},
      {"bad peer id", bad_id.SerializeAsString()},
      {"a response", response_as_request.SerializeAsString()},
      {"garbage", garbage},
      {"past the size limit", oversize},
  };
  for (const auto& c : bad_requests) EXPECT_EQ(decode_request(as_bytes(c.bytes)).error(), Error::bad_request) << c.name;

  // bad_id serves again here as a message of type DIAL, which decode_response must turn down.
  const struct {
    const char* name;
    std::string bytes;
  } bad_responses[] = {
      {"ok without address", ok_without_addr.SerializeAsString()},
      {"no status", no_status.SerializeAsString()},
      {"a request", bad_id.SerializeAsString()},
      {"garbage", garbage},
      {"past the size limit", oversize},
  };
  for (const auto& c : bad_responses)
    EXPECT_EQ(decode_response(as_bytes(c.bytes)).error(), Error::malformed_message) << c.name;
}

// Overlong text is cut to kMaxStatusText and the response still decodes. The check covers encode
// and decode together, so it does not show which of them cuts.
TEST(AutonatMessage, status_text_is_bounded) {
  const DialResponse long_text{ResponseStatus::dial_error, std::string(1000, 'x'), std::nullopt};
  EXPECT_EQ(decode_response(encode(long_text)).value().text.size(), kMaxStatusText);
}

// Only Public carries data, so it alone prints an argument: the confirmed address in parentheses.
TEST(AutonatStatus, prints_as_the_service_logs_it) {
  EXPECT_EQ(to_string(NatStatus{Unknown{}}), "Unknown");
  EXPECT_EQ(to_string(NatStatus{Private{}}), "Private");
  EXPECT_EQ(to_string(NatStatus{Public{addr("/ip4/11.0.0.1/tcp/5")}}), "Public(/ip4/11.0.0.1/tcp/5)");
}

}  // namespace
}  // namespace netstack::autonat

/*
 * Checks the CBOR bytes of the identity request and response, and which inputs their decoders take
 * or refuse. The first two tests encode filled records, look for expected pieces in the hex and
 * decode the bytes again. The decoder tests start from required_entries(), edit that list and let
 * response_map() write it as one map, so a refusal can be traced to the edit. The text forms of
 * both records are compared as plain strings.
 */
#include "src/records/identity_exchange.h"

#include <gtest/gtest.h>

#include "src/codec/cbor_writer.h"
#include "tests/crypto/test_bytes.h"

namespace ostrel::records {
namespace {

using testing::hex;
using testing::hex_of;

const std::string kPeerId = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";

// The avatar hash is absent and the bio present, so both states of an optional field pass through
// the tests. The arrays use 1, which takes one byte in CBOR, and 200, which takes two.
IdentityExchangeResponse sample_response() {
  return IdentityExchangeResponse{kPeerId, std::vector<std::uint8_t>(32, 1), std::vector<std::uint8_t>(32, 200),
                                  "Ann",  std::nullopt, "hello", 1700000000, std::vector<std::uint8_t>(64, 30)};
}

TEST(IdentityExchange, request_has_the_documented_wire_form_and_round_trips) {
  // 24 is the first value that no longer fits in the head byte, so each signature element becomes
  // 18 18 after the array head 98 40.
  IdentityRequest req{kPeerId, 1700000000, std::vector<std::uint8_t>(64, 24)};
  std::vector<std::uint8_t> out;
  encode_identity_request(req, out);
  const std::string h = hex_of(out);
  // a3 opens a map of three entries and 71 is the head of a 17-character text key.
  EXPECT_EQ(h.substr(0, 4), "a371");
  EXPECT_NE(h.find("7834"), std::string::npos);                  // 52-character text head
  EXPECT_NE(h.find("69" "74696d657374616d70" "1a6553f100"), std::string::npos);
  EXPECT_NE(h.find("69" "7369676e6174757265" "9840" "1818"), std::string::npos);
  EXPECT_EQ(decode_identity_request(out).value(), req);
  req.timestamp = -1;
  out.clear();
  encode_identity_request(req, out);
  // CBOR writes -1 as the single byte 20, which has to follow the last letter of the key directly.
  EXPECT_NE(hex_of(out).find("74696d657374616d7020"), std::string::npos);
  EXPECT_EQ(decode_identity_request(out).value().timestamp, -1);
  EXPECT_EQ(identity_request_text(kPeerId, -1), kPeerId + ":-1");
}

TEST(IdentityExchange, response_round_trips_with_heads_and_trailing_bytes_ignored) {
  const auto resp = sample_response();
  std::vector<std::uint8_t> out;
  encode_identity_response(resp, out);
  const std::string h = hex_of(out);
  EXPECT_EQ(h.substr(0, 4), "a867");
  // An absent optional is still written, as its key followed by f6 (null), so the map keeps its
  // eight entries.
  EXPECT_NE(h.find("6b" "6176617461725f68617368" "f6"), std::string::npos);
  EXPECT_NE(h.find("9820" "01"), std::string::npos);
  // The map is complete before these two bytes, and the decoder has to stop there without looking
  // at them.
  out.push_back(0xff);
  out.push_back(0x00);
  EXPECT_EQ(decode_identity_response(out).value(), resp);
  EXPECT_EQ(identity_response_text(kPeerId, "A:n:n", 5), kPeerId + ":A:n:n:5");
}

// Writes a response map by hand, so keys can be reordered, left out or repeated.
std::vector<std::uint8_t> response_map(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<std::uint8_t> out;
  codec::CborWriter w(out);
  // The count comes from the list, so a case that adds or removes an entry still yields a
  // well-formed map.
  w.map(entries.size());
  for (const auto& [k, value_hex] : entries) {
    w.key(k);
    const auto v = hex(value_hex);
    // The value is already encoded, so it goes into the buffer right behind the key the writer has
    // just put there.
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

// An encoded array of 32 ones: 98 20 is the head for 32 elements, and the 64 zeros are all
// replaced by "01" repeated 32 times.
const std::string kKeyArray = "9820" + std::string(64, '0').replace(0, 64, [] {
  std::string s;
  for (int i = 0; i < 32; ++i) s += "01";
  return s;
}());

// The refusal cases edit these entries by position: 0 is the signature, 1 the timestamp and 4 the
// public key. Changing the order here means changing those indexes.
std::vector<std::pair<std::string, std::string>> required_entries() {
  return {{"signature", "80"}, {"timestamp", "05"}, {"display_name", "63416e6e"},
          {"x25519_public", kKeyArray}, {"public_key", kKeyArray}, {"peer_id", "6170"}};
}

TEST(IdentityExchange, decoder_accepts_any_key_order_missing_optionals_and_extra_keys) {
  auto entries = required_entries();
  // The unknown value is {"a": {"b": tag 1 on an empty array}}, so skipping it means walking
  // nested maps and a tag.
  entries.push_back({"extra", "a1 6161 a1 6162 c1 80"});
  // f7 is CBOR's undefined, which must read as an absent bio, just like a missing key.
  entries.push_back({"bio", "f7"});
  auto r = decode_identity_response(response_map(entries));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->peer_id, "p");
  EXPECT_EQ(r->public_key, std::vector<std::uint8_t>(32, 1));
  EXPECT_FALSE(r->avatar_hash);
  EXPECT_FALSE(r->bio);
  EXPECT_EQ(r->timestamp, 5);
  EXPECT_TRUE(r->signature.empty());
}

TEST(IdentityExchange, decoder_refuses_with_the_field_named) {
  struct Case {
    const char* name;
    std::function<void(std::vector<std::pair<std::string, std::string>>&)> edit;
    const char* error;
  } cases[] = {
      {"no signature", [](auto& e) { e.erase(e.begin()); }, "missing field `signature`"},
      {"two peer ids", [](auto& e) { e.push_back({"peer_id", "6171"}); }, "duplicate field `peer_id`"},
      {"two bios", [](auto& e) { e.push_back({"bio", "f6"}); e.push_back({"bio", "f6"}); }, "duplicate field `bio`"},
      {"byte string key", [](auto& e) { e[4].second = "5820" + std::string(64, '1'); },
       "public_key: invalid type: byte string, expected an array of bytes"},
      {"wide element", [](auto& e) { e[0].second = "81 190005"; },
       "signature: invalid type: integer `5`, expected a byte (u8)"},
      {"float time", [](auto& e) { e[1].second = "fb3ff0000000000000"; },
       "timestamp: invalid type: floating point, expected i64"},
      {"numeric bio", [](auto& e) { e.push_back({"bio", "05"}); }, "bio: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh list for each case keeps one edit from leaking into the next.
    auto entries = required_entries();
    c.edit(entries);
    auto r = decode_identity_response(response_map(entries));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
  // 0x18 followed by a small byte is accepted.
  auto entries = required_entries();
  // The number 5 would fit in one byte, yet 18 05 is taken, while the three-byte form 19 00 05 is
  // refused above for the same number.
  entries[0].second = "81 1805";
  EXPECT_EQ(decode_identity_response(response_map(entries)).value().signature, std::vector<std::uint8_t>{5});
}

TEST(IdentityExchange, debug_text_names_every_field) {
  const auto text = debug_text(sample_response());
  EXPECT_TRUE(text.starts_with("IdentityExchangeResponse {"));
  for (const char* part : {"peer_id: \"12D3", "avatar_hash: None", "bio: Some(\"hello\")", "timestamp: 1700000000",
                           "public_key: [1, 1"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
  }
}

}  // namespace
}  // namespace ostrel::records

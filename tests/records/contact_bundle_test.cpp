// Contact strings: written as the page and other installations expect, and
// read strictly: the exact scheme, unpadded URL-safe Base64 and one bundle
// whose repeated keys are refused.
#include "src/records/contact_bundle.h"

#include <gtest/gtest.h>

#include "src/crypto/base64.h"

namespace ostrel::records {
namespace {

// Encodes the bytes unchecked, so a test can wrap broken JSON, repeated keys or invalid UTF-8 and
// still get past the Base64 stage.
std::string url64(std::string_view json) {
  return base64url_encode_unpadded({reinterpret_cast<const std::uint8_t*>(json.data()), json.size()});
}
std::string contact_string(std::string_view json) { return "ostrel://" + url64(json); }

ContactBundle sample_bundle() {
  return ContactBundle{"/ip4/1.2.3.4/tcp/4001/p2p/12D3KooWAbc", "Zoë \"Z\"", "QUJD", "REVG", std::nullopt,
                       std::nullopt};
}

TEST(ContactBundleTest, writes_compact_json_in_key_order_and_reads_it_back) {
  auto json = contact_bundle_json(sample_bundle()).value();
  // The ë stays raw UTF-8 while the quotes are escaped, and absent values are written as null
  // instead of being dropped.
  EXPECT_EQ(json,
            "{\"multiaddr\":\"/ip4/1.2.3.4/tcp/4001/p2p/12D3KooWAbc\",\"displayName\":\"Zoë \\\"Z\\\"\","
            "\"publicKey\":\"QUJD\",\"x25519Public\":\"REVG\",\"bio\":null,\"avatarHash\":null}");
  auto text = encode_contact_string(sample_bundle()).value();
  ASSERT_TRUE(text.starts_with("ostrel://"));
  // The scheme is 9 characters long and has slashes of its own, so the search starts after it.
  EXPECT_EQ(text.substr(9).find_first_of("=+/"), std::string::npos);
  EXPECT_EQ(decode_contact_string(text).value(), sample_bundle());
}

TEST(ContactBundleTest, reads_other_accepted_forms) {
  // Both forms must give the sample bundle. The array carries no keys, so its values have to stand
  // in the order the writer uses.
  struct Case {
    const char* name;
    std::string json;
  } cases[] = {
      {"keys in another order, an extra key, bio missing",
       R"({"x25519Public":"REVG","extra":{"a":[1]},"publicKey":"QUJD","displayName":"Zoë \"Z\"",)"
       R"("multiaddr":"/ip4/1.2.3.4/tcp/4001/p2p/12D3KooWAbc"})"},
      {"array of the six values", R"(["/ip4/1.2.3.4/tcp/4001/p2p/12D3KooWAbc","Zoë \"Z\"","QUJD","REVG",null,null])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = decode_contact_string(contact_string(c.json));
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(*b, sample_bundle());
  }
}

TEST(ContactBundleTest, refuses_malformed_strings_with_their_error) {
  const std::string good = encode_contact_string(sample_bundle()).value();
  // The 40-character cut below keeps 31 payload characters: 23 whole bytes, ending in "/ip4/1.2.",
  // and two spare bits. Those bits are zero because the next byte, "3", is 0x33, so the Base64
  // passes and the JSON fails. Another address in the sample could turn that case into an encoding
  // error.
  const std::string payload = good.substr(9);
  // The start of the error tells which stage refused: format for the scheme, encoding for Base64,
  // data for the JSON. "QUJDR" has one character left after a group of four, and its 6 bits cannot
  // fill a byte. In "e31" the last character has the value 53, whose two unused low bits are not
  // zero; ignoring them would let two strings decode to "{}".
  struct Case {
    const char* name;
    std::string text;
    const char* error_start;
  } cases[] = {
      {"scheme in upper case", "OSTREL://" + payload, "Invalid contact string format"},
      {"leading space", " " + good, "Invalid contact string format"},
      {"one slash", "ostrel:/" + payload, "Invalid contact string format"},
      {"padding", good + "=", "Invalid contact encoding: "},
      {"plus sign", "ostrel://" + payload.substr(0, 4) + "+" + payload.substr(5), "Invalid contact encoding: "},
      {"slash", "ostrel://" + payload.substr(0, 4) + "/" + payload.substr(5), "Invalid contact encoding: "},
      {"lone last character", "ostrel://QUJDR", "Invalid contact encoding: the link is cut short or damaged"},
      {"non-zero unused bits", "ostrel://e31", "Invalid contact encoding: "},  // "{}" is e30
      {"nothing after the scheme", "ostrel://", "Invalid contact data: the link is cut short or damaged"},
      {"cut short", good.substr(0, 40), "Invalid contact data: the link is cut short or damaged; copy it again whole"},
      {"not JSON", contact_string("{oops"), "Invalid contact data: "},
      {"trailing text", contact_string(R"(["a","b","c","d",null,null] x)"), "Invalid contact data: "},
      {"duplicate key",
       contact_string(R"({"multiaddr":"/p2p/x","multiaddr":"/p2p/y","displayName":"a","publicKey":"b",)"
                      R"("x25519Public":"c"})"),
       "Invalid contact data: duplicate field `multiaddr`"},
      {"missing displayName", contact_string(R"({"multiaddr":"/p2p/x","publicKey":"b","x25519Public":"c"})"),
       "Invalid contact data: missing field `displayName`"},
      {"number for a text",
       contact_string(R"({"multiaddr":1,"displayName":"a","publicKey":"b","x25519Public":"c"})"),
       "Invalid contact data: invalid type"},
      {"invalid UTF-8", contact_string("[\"\xff\",\"a\",\"b\",\"c\",null,null]"), "Invalid contact data: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_contact_string(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Validation);
    EXPECT_TRUE(r.error().text().starts_with(c.error_start)) << r.error().text();
  }
}

TEST(ContactBundleTest, key_text_accepts_once_or_twice_encoded_padded_base64) {
  std::vector<std::uint8_t> key(32, 7);
  const std::string once = crypto::base64_encode(key);
  // Encodes the 44 characters of the first text, not the 32 key bytes, so the reader has to decode
  // twice.
  const std::string twice = crypto::base64_encode(std::vector<std::uint8_t>(once.begin(), once.end()));
  EXPECT_EQ(decode_key_text(once).value(), key);
  EXPECT_EQ(decode_key_text(twice).value(), key);
  std::string unpadded = once;
  // 32 bytes leave two over after ten groups of three, so the text ends in a single "=" and this
  // removes just the padding.
  unpadded.pop_back();
  EXPECT_FALSE(decode_key_text(unpadded));
  EXPECT_FALSE(decode_key_text("QUJD-A=="));
}

// In a relayed address the first "/p2p/" names the relay and the last one the peer; "/p2p-circuit"
// does not match, as no slash follows "p2p". An address ending in the marker succeeds with an
// empty id, so a caller that needs an id must check for that.
TEST(ContactBundleTest, peer_id_follows_the_last_p2p) {
  EXPECT_EQ(peer_id_after_last_p2p("/ip4/1.2.3.4/tcp/1/p2p/R/p2p-circuit/p2p/ME").value(), "ME");
  EXPECT_EQ(peer_id_after_last_p2p("/dns4/x/p2p/").value(), "");
  EXPECT_FALSE(peer_id_after_last_p2p("/ip4/1.2.3.4/tcp/1"));
}

}  // namespace
}  // namespace ostrel::records

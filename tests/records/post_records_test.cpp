// The signed post and like layouts, byte for byte.
#include <gtest/gtest.h>

#include "src/records/signed_record.h"
#include "tests/crypto/test_bytes.h"

namespace ostrel::records {
namespace {

using testing::hex_of;

// Hex text rather than raw bytes, so a failed comparison prints something that can be read against
// the layout.
template <class T>
std::string signable_hex(const T& r) {
  return hex_of(encode_signable(r).value());
}

TEST(PostRecords, deletion_of_post_abc_is_the_sixty_byte_example) {
  // Each literal is one CBOR item: a4 opens a map of four entries, 67 announces a seven-byte text,
  // and 1864 is 100, which needs a second byte because it exceeds 23.
  const std::string expected =
      "a4" "67706f73745f6964" "63616263" "6e617574686f725f706565725f6964" "6378797a"
      "6d6c616d706f72745f636c6f636b" "05" "6a64656c657465645f6174" "1864";
  EXPECT_EQ(expected.size(), 120u);
  EXPECT_EQ(signable_hex(PostDeleteSignable{"abc", "xyz", 5, 100}), expected);
  // A negative time is major type 1: -2 is the single byte 0x21.
  EXPECT_EQ(signable_hex(PostDeleteSignable{"abc", "xyz", 5, -2}), expected.substr(0, expected.size() - 4) + "21");
}

TEST(PostRecords, like_of_p1_is_the_sixty_two_byte_example) {
  // 1700000000 is 0x6553f100, too big for two bytes, so it follows the four-byte marker 1a.
  const std::string expected =
      "a4" "67706f73745f6964" "627031" "6d6c696b65725f706565725f6964" "6178"
      "6d7265616374696f6e5f74797065" "646c696b65" "6974696d657374616d70" "1a6553f100";
  EXPECT_EQ(expected.size(), 124u);
  EXPECT_EQ(signable_hex(LikeSignable{"p1", "x", "like", 1700000000}), expected);
}

TEST(PostRecords, absent_text_is_null_and_empty_text_is_an_empty_string) {
  // The fourth value is the absent content_text. Its key must be followed by f6 for null here and
  // by 60 once the text is empty.
  PostSignable post{"p", "a", "text", std::nullopt, {}, "contacts", 1, 0};
  EXPECT_NE(signable_hex(post).find("6c636f6e74656e745f74657874" "f6"), std::string::npos);
  post.content_text = "";
  EXPECT_NE(signable_hex(post).find("6c636f6e74656e745f74657874" "60"), std::string::npos);
  EXPECT_NE(signable_hex(post).find("6c6d656469615f686173686573" "80"), std::string::npos);

  // All five entries are written though the text is absent; 300 becomes 19012c.
  PostUpdateSignable update{"p", "a", std::nullopt, 300, 1};
  EXPECT_EQ(signable_hex(update),
            "a5" "67706f73745f6964" "6170" "6e617574686f725f706565725f6964" "6161"
            "6c636f6e74656e745f74657874" "f6" "6d6c616d706f72745f636c6f636b" "19012c"
            "6a757064617465645f6174" "01");
}

}  // namespace
}  // namespace ostrel::records

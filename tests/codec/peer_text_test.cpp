/*
 * Runs text through clip_peer_text and compares the bytes that come out: unprintable or invalid
 * input turns into U+FFFD, and text over the bound is cut and marked with an ellipsis. The bound
 * applies to the output in bytes, after replacement and with the mark included.
 */
#include "src/codec/peer_text.h"

#include <gtest/gtest.h>

#include "src/codec/utf8.h"

namespace ostrel::codec {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(PeerText, keeps_short_printable_text_and_replaces_what_is_not) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Literals such as "a\x7F" "b" are split because a hex escape would otherwise swallow the b.
  // Text of exactly kMaxPeerTextBytes is still whole, so the bound is inclusive.
  const Case cases[] = {
      {"", ""},
      {"js-libp2p/3.0.0", "js-libp2p/3.0.0"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"a\"b\\c", "a\"b\\c"},                           // printable, kept
      {"a\nb\tc", "a" + kFffd + "b" + kFffd + "c"},       // controls
      {std::string("a\0b", 3), "a" + kFffd + "b"},
      {"a\x7F" "b", "a" + kFffd + "b"},                  // DEL
      {"a\xC2\x85" "b", "a" + kFffd + "b"},              // a C1 control
      {"a\xC2\xA0" "b", "a\xC2\xA0" "b"},                // no-break space is printable
      {"a\xFF" "b", "a" + kFffd + "b"},                  // not UTF-8
      {std::string(kMaxPeerTextBytes, 'a'), std::string(kMaxPeerTextBytes, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_peer_text(c.in), c.out) << c.in;
}

TEST(PeerText, cuts_long_text_within_the_bound_at_a_character_boundary) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  // The mark takes three bytes, so a bound of 6 leaves 3 for text: "abcdefgh" becomes "abc…". With
  // 8 there is room for 5, just enough for a and a four-byte emoji. "abcd\xFF\xFF" is only 6 bytes
  // long but would grow to 10 once replaced, so it is cut too.
  const Case cases[] = {
      {std::string(kMaxPeerTextBytes + 1, 'a'), kMaxPeerTextBytes, std::string(kMaxPeerTextBytes - 3, 'a') + "…"},
      {std::string(60'000, 'x'), kMaxPeerTextBytes, std::string(kMaxPeerTextBytes - 3, 'x') + "…"},
      {"abcdefgh", 6, "abc…"},
      {"ab\xC3\xA9" "cdef", 6, "ab…"},                  // é would end past the room left by the mark
      {"a\xF0\x9F\x98\x80" "bcdef", 8, "a\xF0\x9F\x98\x80…"},
      {"abcd\xFF\xFF", 6, "abc…"},                      // a replacement that no longer fits cuts the text
      {std::string(1'000, '\x01'), 12, kFffd + kFffd + kFffd + "…"},
  };
  for (const auto& c : cases) {
    const std::string out = clip_peer_text(c.in, c.max);
    // Only the first 16 bytes are printed, since one input is 60,000 bytes long.
    EXPECT_EQ(out, c.out) << c.in.substr(0, 16) << " / " << c.max;
    EXPECT_LE(out.size(), c.max);
    EXPECT_TRUE(is_valid_utf8(out));
  }
}

}  // namespace
}  // namespace ostrel::codec

/*
 * Checks the UTF-8 helpers on raw byte strings: lossy repair and validation against each other,
 * then cutting to a byte bound, then trimming white space at the ends. Malformed input appears
 * throughout, because each helper must give a defined answer for it and not only for well-formed
 * text.
 */
#include "src/codec/utf8.h"

#include <gtest/gtest.h>

namespace ostrel::codec {
namespace {

TEST(Utf8Lossy, replaces_each_invalid_sequence_once) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // A sequence that is merely cut short gives one mark, but bytes that can't begin a valid
  // sequence give one each: after ED the byte A0 is not allowed, so ED A0 80 yields three.
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                       // cut short: one replacement
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {"\x80x", "\xEF\xBF\xBDx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_utf8_lossy(c.in), c.out);
    // Repair leaves text unchanged exactly when it is valid, so the same table also tests the
    // validator.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Utf8Prefix, cuts_at_most_the_bound_and_never_inside_a_character) {
  struct Case {
    std::string_view in;
    std::size_t max;
    std::string_view out;
  };
  // A cut that would land inside a character moves back to its start: in "a\xC3\xA9" a bound of 2
  // falls after C3, so only "a" is left. In the run of stray 80 bytes there is no start to move
  // back to, and all 5 bytes stay.
  const Case cases[] = {
      {"short", 10, "short"},
      {"exactly", 7, "exactly"},
      {"abcdef", 3, "abc"},
      {"a\xC3\xA9", 2, "a"},                         // é would be cut
      {"a\xE2\x82\xAC", 3, "a"},                     // € would be cut
      {"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},  // a whole emoji fits
      {"\xF0\x9F\x98\x80", 3, ""},
      {"ab\x80\x80\x80\x80\x80", 5, "ab\x80\x80\x80"},  // not UTF-8: cut where the bound says
      {"abc", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_prefix(c.in, c.max), c.out) << c.in << " / " << c.max;
  }
}

TEST(Utf8Trim, strips_every_white_space_code_point_at_both_ends_only) {
  // The 25 White_Space code points, each alone around the text.
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                             0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                             0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : spaces) {
    // The cast is needed because C++20 deletes stream output of char32_t to a narrow stream.
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
    std::string ws;
    // Encodes c by hand so that the test doesn't depend on the code under test. U+0085 becomes C2
    // 85 and U+3000 becomes E3 80 80; no entry is high enough to need four bytes.
    if (c < 0x80) {
      ws = static_cast<char>(c);
    } else if (c < 0x800) {
      ws = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    } else {
      ws = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
            static_cast<char>(0x80 | (c & 0x3F))};
    }
    // The inner ws must survive, which shows that trimming stops at the first other character from
    // each side.
    EXPECT_EQ(trim_white_space(ws + "a" + ws + "b" + ws), "a" + ws + "b") << std::hex << static_cast<std::uint32_t>(c);
    EXPECT_EQ(trim_white_space(ws + ws), "");
  }
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {" hi ", "hi"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},      // zero width space is not White_Space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"\xFF ", "\xFF"},                        // invalid bytes are text
      {" \xE2\x80", "\xE2\x80"},              // a cut-short sequence stops the trimming
      {"\xC3\xA9 ", "\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
  // Neither the Mongolian vowel separator nor the byte order mark has the White_Space property.
  EXPECT_FALSE(is_white_space(0x180E));
  EXPECT_FALSE(is_white_space(0xFEFF));
}

}  // namespace
}  // namespace ostrel::codec

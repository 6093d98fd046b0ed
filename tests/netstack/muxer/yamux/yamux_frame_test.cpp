/*
 * Checks the 12-byte frame header against literal wire bytes in both directions: what decodes to a
 * header must encode back to the same bytes. Malformed input must give an error, and appending
 * must leave what the buffer already held in place.
 */
#include "netstack/muxer/yamux/yamux_frame.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace netstack::yamux {
namespace {

using HeaderBytes = std::array<std::byte, kHeaderSize>;

// Positions not listed stay zero. At most kHeaderSize values may be given, since the index is not
// checked.
HeaderBytes bytes(std::initializer_list<unsigned> values) {
  HeaderBytes out{};
  std::size_t i = 0;
  for (unsigned v : values) out[i++] = std::byte(v);
  return out;
}

struct ValidCase {
  std::string name;
  HeaderBytes wire;
  FrameHeader header;
};

TEST(YamuxFrame, decodes_and_encodes_valid_headers) {
  // The bytes are version, type, two of flags, four of stream id and four of length, high byte
  // first. In the window update the length bytes 0, 4, 0, 0 read as 0x00040000, which is 262,144.
  const std::vector<ValidCase> cases = {
      {"data_with_syn", bytes({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 5}),
       {FrameType::data, flag::syn, StreamId{1}, 5}},
      {"window_update_ack_large_delta", bytes({0, 1, 0, 2, 0, 0, 0, 2, 0, 4, 0, 0}),
       {FrameType::window_update, flag::ack, StreamId{2}, 256 * 1024}},
      {"ping_request", bytes({0, 2, 0, 1, 0, 0, 0, 0, 0xde, 0xad, 0xbe, 0xef}),
       {FrameType::ping, flag::syn, StreamId{0}, 0xdeadbeef}},
      {"go_away_protocol_error", bytes({0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
       {FrameType::go_away, 0, StreamId{0}, 1}},
      {"fin_rst_and_max_ids", bytes({0, 0, 0, 0x0c, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
       {FrameType::data, flag::fin | flag::rst, StreamId{0xffffffff}, 0xffffffff}},
      // Flag bits we do not know are carried, not refused.
      {"unknown_flag_bits_kept", bytes({0, 1, 0x80, 0x10, 0, 0, 0, 3, 0, 0, 0, 0}),
       {FrameType::window_update, 0x8010, StreamId{3}, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_header(c.wire);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, c.header);
    HeaderBytes encoded{};
    encode_header(c.header, encoded);
    EXPECT_EQ(encoded, c.wire);
  }
}

TEST(YamuxFrame, rejects_malformed_headers) {
  // Each row spoils one field: the version in byte 0 or the type in byte 1. Type 4 is the first
  // value past go away, which is 3.
  const std::vector<std::pair<std::string, HeaderBytes>> cases = {
      {"version_1", bytes({1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0})},
      {"version_255", bytes({0xff, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"type_4", bytes({0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0})},
      {"type_255", bytes({0, 0xff, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0})},
  };
  for (const auto& [name, wire] : cases) {
    SCOPED_TRACE(name);
    auto decoded = decode_header(wire);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), make_error_code(Error::malformed_frame));
    EXPECT_EQ(decoded.error().message(), "yamux: malformed frame");
  }
}

TEST(YamuxFrame, append_header_adds_exactly_one_header) {
  // Starts with one byte in the buffer, so the result must be 13 bytes long with the header at
  // offset 1.
  std::vector<std::byte> out{std::byte{0x42}};
  append_header({FrameType::ping, flag::ack, StreamId{0}, 7}, out);
  ASSERT_EQ(out.size(), 1 + kHeaderSize);
  EXPECT_EQ(out[0], std::byte{0x42});
  auto decoded = decode_header(std::span<const std::byte, kHeaderSize>(out.data() + 1, kHeaderSize));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->length, 7u);
  EXPECT_TRUE(decoded->has(flag::ack));
}

}  // namespace
}  // namespace netstack::yamux

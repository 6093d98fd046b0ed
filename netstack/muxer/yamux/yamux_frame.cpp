/*
 * Translates between FrameHeader and its twelve wire bytes by explicit shifts, so the result
 * doesn't depend on host byte order. The session decodes from its filled header buffer and appends
 * encoded headers to its output queue.
 */
#include "netstack/muxer/yamux/yamux_frame.h"

namespace netstack::yamux {
namespace {

std::uint32_t load_be32(const std::byte* p) noexcept {
  return (std::uint32_t{std::to_integer<std::uint8_t>(p[0])} << 24) |
         (std::uint32_t{std::to_integer<std::uint8_t>(p[1])} << 16) |
         (std::uint32_t{std::to_integer<std::uint8_t>(p[2])} << 8) |
         std::uint32_t{std::to_integer<std::uint8_t>(p[3])};
}

// Each cast to a byte keeps only the low eight bits, so no masks are needed: 0x00040001 is stored
// as 00 04 00 01.
void store_be32(std::byte* p, std::uint32_t v) noexcept {
  p[0] = std::byte(v >> 24);
  p[1] = std::byte(v >> 16);
  p[2] = std::byte(v >> 8);
  p[3] = std::byte(v);
}

}  // namespace

boost::system::result<FrameHeader> decode_header(std::span<const std::byte, kHeaderSize> in) noexcept {
  if (std::to_integer<std::uint8_t>(in[0]) != kProtocolVersion) return Error::malformed_frame;
  const auto type = std::to_integer<std::uint8_t>(in[1]);
  // go_away is the highest type, so this one comparison rejects 4 to 255 before the cast to the
  // enum.
  if (type > static_cast<std::uint8_t>(FrameType::go_away)) return Error::malformed_frame;
  FrameHeader h;
  h.type = static_cast<FrameType>(type);
  // Bytes 00 05 give 0x5, syn with fin; unknown bits are kept.
  h.flags = static_cast<std::uint16_t>((std::to_integer<std::uint16_t>(in[2]) << 8) |
                                       std::to_integer<std::uint16_t>(in[3]));
  h.stream = StreamId{load_be32(&in[4])};
  h.length = load_be32(&in[8]);
  return h;
}

void encode_header(const FrameHeader& header, std::span<std::byte, kHeaderSize> out) noexcept {
  out[0] = std::byte{kProtocolVersion};
  out[1] = std::byte(static_cast<std::uint8_t>(header.type));
  out[2] = std::byte(header.flags >> 8);
  out[3] = std::byte(header.flags & 0xff);
  store_be32(&out[4], header.stream.value);
  store_be32(&out[8], header.length);
}

void append_header(const FrameHeader& header, std::vector<std::byte>& out) {
  // An offset, not a pointer: resize may move the frames already queued.
  const auto at = out.size();
  out.resize(at + kHeaderSize);
  encode_header(header, std::span<std::byte, kHeaderSize>(out.data() + at, kHeaderSize));
}

}  // namespace netstack::yamux

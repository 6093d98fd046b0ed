// The yamux frame header: version, type, flags, stream id and length, all
// big-endian, 12 bytes. Pure functions with no allocation beyond the output
// buffer the caller hands in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <boost/system/result.hpp>

#include "netstack/muxer/yamux/yamux.h"

namespace netstack::yamux {

enum class FrameType : std::uint8_t {
  data = 0,           // length bytes of payload follow the header
  window_update = 1,  // length is credit added to the receiver's send window
  ping = 2,           // length is an opaque value echoed back
  go_away = 3,        // length is a GoAwayCode
};

// Header flag bits. Bits beyond these are ignored on receipt.
namespace flag {
inline constexpr std::uint16_t syn = 0x1;  // opens a stream / ping request
inline constexpr std::uint16_t ack = 0x2;  // accepts a stream / ping answer
inline constexpr std::uint16_t fin = 0x4;  // half-closes the sender's side
inline constexpr std::uint16_t rst = 0x8;  // resets the stream
}  // namespace flag

// The error code a go away frame carries in its length field.
enum class GoAwayCode : std::uint32_t {
  normal = 0,
  protocol_error = 1,
  internal_error = 2,
};

struct FrameHeader {
  FrameType type = FrameType::data;
  std::uint16_t flags = 0;
  StreamId stream;
  std::uint32_t length = 0;

  bool has(std::uint16_t f) const noexcept { return (flags & f) != 0; }
  friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

// Reads one header. Fails with Error::malformed_frame for a version other
// than 0 or an unknown type. It checks nothing that depends on session
// state (stream ids, windows): the session does.
boost::system::result<FrameHeader> decode_header(std::span<const std::byte, kHeaderSize> in) noexcept;

// Writes one header into exactly kHeaderSize bytes.
void encode_header(const FrameHeader& header, std::span<std::byte, kHeaderSize> out) noexcept;

// Appends the encoded header to out.
void append_header(const FrameHeader& header, std::vector<std::byte>& out);

}  // namespace netstack::yamux

/*
 * Codes integers seven bits per byte, lowest group first, with the top bit set on each byte except
 * the last: 300 becomes 0xAC 0x02.
 */
#include "netstack/core/varint.h"

namespace netstack {

VarintStatus read_varint(BytesView in, VarintRead& out) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (i >= kMaxVarintSize) return VarintStatus::invalid;
    const std::uint8_t b = in[i];
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      // A trailing zero byte means a longer encoding than needed.
      if (b == 0 && i > 0) return VarintStatus::invalid;
      out.value = value;
      out.size = i + 1;
      return VarintStatus::ok;
    }
  }
  // Nine bytes without a final one can never become valid, so a caller that collects bytes one at
  // a time is told to stop, not to wait for more.
  return in.size() >= kMaxVarintSize ? VarintStatus::invalid : VarintStatus::incomplete;
}

void append_varint(Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

std::size_t varint_size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

}  // namespace netstack

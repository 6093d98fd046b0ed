// Byte containers used across netstack: owned Bytes, borrowed BytesView.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace netstack {

using Bytes = std::vector<std::uint8_t>;
using BytesView = std::span<const std::uint8_t>;
using MutableBytesView = std::span<std::uint8_t>;

inline BytesView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_chars(BytesView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace netstack

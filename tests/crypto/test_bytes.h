// Small helpers for byte-level test fixtures.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/codec/hex.h"

namespace ostrel::testing {

// Drops spaces so that long vectors can be grouped; other separators reach from_hex unchanged.
inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ') compact += c;
  }
  return codec::from_hex(compact).value();
}

inline std::string hex_of(std::span<const std::uint8_t> bytes) { return codec::to_hex(bytes); }

// Copies text byte for byte without a terminator; a plain literal ends at its first NUL, so
// embedded ones need an explicit length.
inline std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace ostrel::testing

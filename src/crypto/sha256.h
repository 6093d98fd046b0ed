// SHA-256.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ostrel::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Throws std::bad_alloc when OpenSSL cannot compute the digest.
Sha256Digest sha256(std::span<const std::uint8_t> data);
// Hashes the characters as raw bytes, without a terminator.
inline Sha256Digest sha256(std::string_view text) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
// The 64-character lowercase hexadecimal digest.
std::string sha256_hex(std::span<const std::uint8_t> data);
// Views the text as bytes; empty text still yields a 64-character digest.
inline std::string sha256_hex(std::string_view text) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace ostrel::crypto

// HKDF-SHA256 (RFC 5869).
#pragma once

#include <cstdint>
#include <span>

#include "src/crypto/secret_bytes.h"

namespace ostrel::crypto {

// Extract with `salt` and `ikm`, then expand with `info` to `length` bytes
// (at most 255 * 32).
SecretBytes hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                        std::span<const std::uint8_t> info, std::size_t length);

}  // namespace ostrel::crypto

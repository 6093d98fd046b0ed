// Argon2id (version 0x13) key derivation over libargon2.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "src/crypto/crypto_result.h"
#include "src/crypto/secret_bytes.h"

namespace ostrel::crypto {

struct Argon2Params {
  std::uint32_t memory_kib = 19456;
  std::uint32_t passes = 2;
  std::uint32_t lanes = 1;
  std::size_t output_size = 32;
};

// Derives `params.output_size` bytes from the password and salt, with no secret
// value and no associated data. Fails with libargon2's message (for example
// "Salt is too short" below 8 bytes).
CryptoResult<SecretBytes> argon2id(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                                   const Argon2Params& params = {});

}  // namespace ostrel::crypto

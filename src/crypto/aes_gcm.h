// AES-256-GCM with a 12-byte nonce, no associated data and the 16-byte tag
// appended to the ciphertext.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "src/crypto/crypto_result.h"
#include "src/crypto/secret_bytes.h"

namespace ostrel::crypto {

inline constexpr std::size_t kAesGcmKeySize = 32;
inline constexpr std::size_t kAesGcmNonceSize = 12;
inline constexpr std::size_t kAesGcmTagSize = 16;
using AesGcmNonce = std::array<std::uint8_t, kAesGcmNonceSize>;

// Ciphertext followed by the tag (plaintext size + 16 bytes).
CryptoResult<std::vector<std::uint8_t>> aes256gcm_encrypt(std::span<const std::uint8_t, kAesGcmKeySize> key,
                                                          const AesGcmNonce& nonce,
                                                          std::span<const std::uint8_t> plaintext);
// Fails when the input is shorter than the tag or the tag does not match.
CryptoResult<SecretBytes> aes256gcm_decrypt(std::span<const std::uint8_t, kAesGcmKeySize> key,
                                            const AesGcmNonce& nonce,
                                            std::span<const std::uint8_t> sealed);

}  // namespace ostrel::crypto

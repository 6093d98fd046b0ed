// X25519 key agreement (RFC 7748) over OpenSSL's EVP interface.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "src/crypto/secret_bytes.h"

namespace ostrel::crypto {

inline constexpr std::size_t kX25519KeySize = 32;
using X25519PublicKey = std::array<std::uint8_t, kX25519KeySize>;

// A fresh random 32-byte static secret.
SecretBytes x25519_generate_secret();
// The public key (u-coordinate) of a 32-byte secret.
X25519PublicKey x25519_public_key(std::span<const std::uint8_t, kX25519KeySize> secret);
// X25519(secret, peer_public), the secret clamped. An all-zero result (a
// low-order peer key) is returned as it is, not refused; callers that must
// refuse it check for it.
SecretBytes x25519(std::span<const std::uint8_t, kX25519KeySize> secret,
                   std::span<const std::uint8_t, kX25519KeySize> peer_public);
// Whether a peer public key gives the all-zero shared secret with every
// secret (a point of small order, on the curve or its twist): every clamped
// scalar is a multiple of the cofactor, so one fixed secret decides it.
bool x25519_is_low_order(std::span<const std::uint8_t, kX25519KeySize> peer_public);

}  // namespace ostrel::crypto

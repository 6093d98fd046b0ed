// Ed25519 (RFC 8032, pure variant) over OpenSSL's EVP interface.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "src/crypto/crypto_result.h"
#include "src/crypto/secret_bytes.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace ostrel::crypto {

inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

using Ed25519PublicKey = std::array<std::uint8_t, kEd25519PublicKeySize>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const;
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// A signing key made from its 32-byte secret seed. OpenSSL keeps the secret
// and wipes it when the key is freed. Copies share nothing.
class Ed25519SigningKey {
 public:
  // Fails only when OpenSSL refuses the seed (never for 32 bytes).
  static CryptoResult<Ed25519SigningKey> from_seed(std::span<const std::uint8_t, kEd25519SeedSize> seed);
  static Ed25519SigningKey generate();

  Ed25519SigningKey(const Ed25519SigningKey& other);
  Ed25519SigningKey& operator=(const Ed25519SigningKey& other);
  Ed25519SigningKey(Ed25519SigningKey&&) noexcept = default;
  Ed25519SigningKey& operator=(Ed25519SigningKey&&) noexcept = default;
  ~Ed25519SigningKey() = default;

  // Deterministic: the same key and message always give the same 64 bytes.
  Ed25519Signature sign(std::span<const std::uint8_t> message) const;
  const Ed25519PublicKey& public_key() const { return public_key_; }
  // A copy of the 32-byte seed.
  SecretBytes seed() const;
  // OpenSSL's key object, for a caller that takes its own reference to it.
  EVP_PKEY* openssl_key() const { return key_.get(); }

 private:
  Ed25519SigningKey(PkeyPtr key, const Ed25519PublicKey& pub) : key_(std::move(key)), public_key_(pub) {}
  PkeyPtr key_;
  Ed25519PublicKey public_key_{};
};

// A verifying key built from 32 bytes that decode to a curve point.
class Ed25519VerifyingKey {
 public:
  // Refuses a length other than 32 and bytes that are not a compressed Edwards
  // point (the y coordinate is taken modulo p, as common decoders do).
  static CryptoResult<Ed25519VerifyingKey> from_bytes(std::span<const std::uint8_t> bytes);

  Ed25519VerifyingKey(const Ed25519VerifyingKey& other);
  Ed25519VerifyingKey& operator=(const Ed25519VerifyingKey& other);
  Ed25519VerifyingKey(Ed25519VerifyingKey&&) noexcept = default;
  Ed25519VerifyingKey& operator=(Ed25519VerifyingKey&&) noexcept = default;
  ~Ed25519VerifyingKey() = default;

  // True when the signature holds: S below the group order and
  // encode([S]B - [k]A) equal to R. Never an error.
  bool verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t, kEd25519SignatureSize> signature) const;
  const Ed25519PublicKey& bytes() const { return bytes_; }

 private:
  Ed25519VerifyingKey(PkeyPtr key, const Ed25519PublicKey& pub) : key_(std::move(key)), bytes_(pub) {}
  PkeyPtr key_;
  Ed25519PublicKey bytes_{};
};

// Whether 32 bytes decode to a point of the Edwards curve.
bool is_edwards_point(std::span<const std::uint8_t, 32> encoded);

}  // namespace ostrel::crypto

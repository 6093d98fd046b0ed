// Keys of libp2p identities. PublicKey is any libp2p public key as carried on
// the wire (type + key bytes, protobuf envelope); only Ed25519 keys verify
// signatures here, other types are kept as opaque ids. IdentityKey is the
// local Ed25519 key pair (OpenSSL), immutable and cheap to copy.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "netstack/core/bytes.h"
#include "netstack/core/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace netstack {

enum class KeyType : std::uint8_t { rsa = 0, ed25519 = 1, secp256k1 = 2, ecdsa = 3 };

inline constexpr std::size_t kEd25519KeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;
// Longest public-key envelope accepted from a peer (RSA-4096 fits easily).
inline constexpr std::size_t kMaxPublicKeySize = 2048;

class PublicKey {
 public:
  // Decodes the protobuf envelope. Error::invalid_key for an Ed25519 key that
  // is not 32 bytes, Error::malformed for bytes that do not decode.
  static Result<PublicKey> from_protobuf(BytesView envelope);
  static Result<PublicKey> from_ed25519(BytesView raw);

  KeyType type() const { return type_; }
  const Bytes& data() const { return data_; }
  // The deterministic envelope: field 1 (type) then field 2 (data).
  Bytes to_protobuf() const;
  // False for a bad signature or a key type we cannot verify.
  bool verify(BytesView message, BytesView signature) const;

  friend bool operator==(const PublicKey&, const PublicKey&) = default;

 private:
  PublicKey(KeyType type, Bytes data) : type_(type), data_(std::move(data)) {}
  KeyType type_ = KeyType::ed25519;
  Bytes data_;
};

class IdentityKey {
 public:
  static IdentityKey generate();
  // From the 32-byte Ed25519 secret (seed). The caller keeps and wipes its
  // own copy; no copy of the seed is kept outside OpenSSL's key object.
  static Result<IdentityKey> from_secret(BytesView secret);
  // Shares an Ed25519 private key OpenSSL already holds (taking a reference):
  // nothing is derived again. Error::invalid_key for any other kind of key.
  static Result<IdentityKey> from_openssl_key(EVP_PKEY* key);

  const PublicKey& public_key() const { return public_; }
  // Ed25519 signature (64 bytes) over `message`.
  Bytes sign(BytesView message) const;

 private:
  IdentityKey(std::shared_ptr<EVP_PKEY> key, PublicKey pub) : key_(std::move(key)), public_(std::move(pub)) {}
  std::shared_ptr<EVP_PKEY> key_;
  PublicKey public_;
};

}  // namespace netstack

// The libp2p TLS certificate: a self-signed X.509 certificate over an
// ephemeral ECDSA P-256 key that carries the host key in the extension
// 1.3.6.1.4.1.53594.1.1 as
//   SignedKey ::= SEQUENCE { publicKey OCTET STRING, signature OCTET STRING }
// where publicKey is the protobuf-encoded host public key and signature is the
// host key's signature over "libp2p-tls-handshake:" || SubjectPublicKeyInfo of
// the certificate key. Verifying a peer's certificate yields its host key,
// from which the caller derives the peer id.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "netstack/transport/quic/quic_error.h"

namespace netstack::quic {

inline constexpr std::string_view kLibp2pExtensionOid = "1.3.6.1.4.1.53594.1.1";
inline constexpr std::string_view kSignaturePrefix = "libp2p-tls-handshake:";

// Host key types of the libp2p key protobuf.
enum class KeyType : std::uint8_t { rsa = 0, ed25519 = 1, secp256k1 = 2, ecdsa = 3 };

// The local host identity: its protobuf-encoded public key and a signer with
// the matching private key (Ed25519). The signer must be callable from any
// thread that builds a certificate.
struct HostKey {
  std::vector<std::uint8_t> public_key_protobuf;
  std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t>)> sign;
};

// A freshly made certificate with its private key. Owns the GnuTLS objects;
// movable, not copyable.
class LocalCertificate {
 public:
  // Makes a new ephemeral key and certificate valid from an hour before
  // `now` for 100 years, signed by `host`.
  static Result<LocalCertificate> make(const HostKey& host,
                                       std::chrono::system_clock::time_point now =
                                           std::chrono::system_clock::now());

  LocalCertificate(LocalCertificate&&) noexcept;
  LocalCertificate& operator=(LocalCertificate&&) noexcept;
  ~LocalCertificate();

  // DER of the certificate.
  const std::vector<std::uint8_t>& der() const { return der_; }
  // GnuTLS handles (gnutls_x509_crt_t, gnutls_x509_privkey_t), borrowed.
  void* gnutls_certificate() const { return crt_; }
  void* gnutls_private_key() const { return key_; }

 private:
  LocalCertificate() = default;
  void* crt_ = nullptr;
  void* key_ = nullptr;
  std::vector<std::uint8_t> der_;
};

// What a verified peer certificate proves: the peer's host public key.
struct PeerCertificate {
  KeyType key_type = KeyType::ed25519;
  std::vector<std::uint8_t> public_key_protobuf;  // as carried, for the peer id
  std::vector<std::uint8_t> public_key;           // raw key bytes (32 for Ed25519)
};

// Verifies one DER certificate: it parses, is inside its validity period at
// `now`, carries a well-formed libp2p extension, has no other critical
// extension, is correctly self-signed, and the host signature verifies.
// Only Ed25519 host keys are accepted (unsupported_key otherwise).
Result<PeerCertificate> verify_certificate(std::span<const std::uint8_t> der,
                                           std::chrono::system_clock::time_point now =
                                               std::chrono::system_clock::now());

// SignedKey DER codec, exposed for tests and the fuzz target.
std::vector<std::uint8_t> encode_signed_key(std::span<const std::uint8_t> public_key,
                                            std::span<const std::uint8_t> signature);
struct SignedKey {
  std::vector<std::uint8_t> public_key;
  std::vector<std::uint8_t> signature;
};
Result<SignedKey> decode_signed_key(std::span<const std::uint8_t> der);

// Decodes the libp2p PublicKey protobuf { Type = 1 (varint), Data = 2 (bytes) }.
struct PublicKeyProto {
  KeyType type;
  std::vector<std::uint8_t> data;
};
Result<PublicKeyProto> decode_public_key_protobuf(std::span<const std::uint8_t> bytes);

}  // namespace netstack::quic

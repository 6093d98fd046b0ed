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
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "netstack/core/identity_key.h"
#include "netstack/transport/quic/quic_error.h"

namespace netstack::quic {

inline constexpr std::string_view kLibp2pExtensionOid = "1.3.6.1.4.1.53594.1.1";
inline constexpr std::string_view kSignaturePrefix = "libp2p-tls-handshake:";

// A freshly made certificate with its private key. Owns the GnuTLS objects;
// movable, not copyable.
class LocalCertificate {
 public:
  // Makes a new ephemeral key and certificate valid from an hour before
  // `now` for 100 years, carrying `host`'s public key and signature.
  static Result<LocalCertificate> make(const IdentityKey& host,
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

// Verifies one DER certificate: it parses, is inside its validity period at
// `now`, carries a well-formed libp2p extension, has no other critical
// extension, is correctly self-signed, and the host signature verifies.
// Returns the peer's host key. Only Ed25519 host keys are accepted
// (unsupported_key otherwise); a host signature that does not verify is
// netstack::Error::bad_signature, anything else wrong bad_certificate.
Result<PublicKey> verify_certificate(std::span<const std::uint8_t> der,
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

}  // namespace netstack::quic

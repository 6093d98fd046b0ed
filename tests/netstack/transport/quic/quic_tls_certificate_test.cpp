/*
 * Checks that a certificate is accepted only when it proves possession of a host key, and that the
 * SignedKey encoding inside it is strict DER. Certificates come from LocalCertificate::make or
 * from build, which assembles one with GnuTLS and can spoil a single property. verify_certificate
 * then either returns the host's public key or an error that the tests compare. The last two tests
 * work on encode_signed_key and decode_signed_key alone.
 */
#include "netstack/transport/quic/quic_tls_certificate.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <string>


namespace netstack::quic {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The host key's protobuf envelope with another key type in front.
Bytes envelope_with_type(const IdentityKey& host, std::uint8_t type) {
  Bytes out = host.public_key().to_protobuf();
  // Byte 0 is the tag of the key type field and byte 1 its value, so only the label changes and
  // the key bytes stay the same.
  out[1] = type;
  return out;
}

// Builds certificates the way make() does, with one thing wrong at a time.
struct Variant {
  bool with_extension = true;
  bool extra_critical_extension = false;
  bool sign_other_message = false;
  std::uint8_t key_type = 1;
  bool garbage_extension = false;
  // An offset from the time given to build. With the defaults a certificate is valid from one hour
  // ago until 23 hours ahead.
  std::chrono::seconds valid_from = -1h;
  std::chrono::seconds valid_for = 24h;
};

// Makes a fresh P-256 key, has the host key sign its public half, puts that signature in an
// extension and self-signs the result. The order matters: the public key must be in the
// certificate before it is exported for signing, and the extensions must be in place before the
// certificate is signed.
Bytes build(const IdentityKey& host, const Variant& v, std::chrono::system_clock::time_point now) {
  gnutls_x509_privkey_t key;
  gnutls_x509_privkey_init(&key);
  gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  const unsigned char serial[] = {0x01, 0x02};
  const auto t = std::chrono::system_clock::to_time_t(now + v.valid_from);
  gnutls_x509_crt_set_version(crt, 3);
  gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
  gnutls_x509_crt_set_activation_time(crt, t);
  // time_t counts seconds here and so does valid_for. The expired case gives a start 48 hours ago
  // and an end 24 hours ago.
  gnutls_x509_crt_set_expiration_time(crt, t + v.valid_for.count());
  gnutls_x509_crt_set_key(crt, key);
  gnutls_pubkey_t pub;
  gnutls_pubkey_init(&pub);
  gnutls_pubkey_import_x509(pub, crt, 0);
  gnutls_datum_t spki;
  gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &spki);
  // The host signs the fixed prefix followed by the DER form of the certificate's public key,
  // which ties the host key to this one certificate.
  Bytes msg(kSignaturePrefix.begin(), kSignaturePrefix.end());
  msg.insert(msg.end(), spki.data, spki.data + spki.size);
  // One flipped bit makes the host's signature valid for a message other than the one the verifier
  // rebuilds.
  if (v.sign_other_message) msg.back() ^= 1;
  gnutls_free(spki.data);
  gnutls_pubkey_deinit(pub);
  Bytes ext = encode_signed_key(envelope_with_type(host, v.key_type), host.sign(msg));
  // The extra byte comes after a complete SignedKey, so everything before it still decodes.
  if (v.garbage_extension) ext.push_back(0);
  const std::string oid(kLibp2pExtensionOid);
  // The last argument marks the extension as critical. The C call needs a terminated string, which
  // the std::string copy provides.
  if (v.with_extension) gnutls_x509_crt_set_extension_by_oid(crt, oid.c_str(), ext.data(), ext.size(), 1);
  if (v.extra_critical_extension) {
    // A well-formed DER NULL, so the refusal is due to the unknown critical identifier and not to
    // a broken body.
    const unsigned char body[] = {0x05, 0x00};
    gnutls_x509_crt_set_extension_by_oid(crt, "1.3.6.1.4.1.99999.1", body, sizeof body, 1);
  }
  gnutls_privkey_t signer;
  gnutls_privkey_init(&signer);
  gnutls_privkey_import_x509(signer, key, 0);
  // The certificate is passed as its own issuer, which makes it self-signed.
  gnutls_x509_crt_privkey_sign(crt, crt, signer, GNUTLS_DIG_SHA256, 0);
  gnutls_datum_t out;
  gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &out);
  // Copied into a vector first, because GnuTLS owns the exported buffer and it is freed on the
  // next line.
  Bytes der(out.data, out.data + out.size);
  gnutls_free(out.data);
  gnutls_privkey_deinit(signer);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return der;
}

TEST(QuicTlsCertificate, made_certificate_verifies_to_host_key) {
  const IdentityKey host = IdentityKey::generate();
  auto cert = LocalCertificate::make(host);
  ASSERT_TRUE(cert) << cert.error().message();
  auto peer = verify_certificate(cert->der());
  ASSERT_TRUE(peer) << peer.error().message();
  EXPECT_EQ(*peer, host.public_key());
}

TEST(QuicTlsCertificate, each_certificate_has_a_fresh_key) {
  const IdentityKey host = IdentityKey::generate();
  auto a = LocalCertificate::make(host);
  auto b = LocalCertificate::make(host);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->der(), b->der());
}

TEST(QuicTlsCertificate, refuses_certificates_that_do_not_prove_the_host_key) {
  const IdentityKey host = IdentityKey::generate();
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    Variant variant;
    boost::system::error_code expected;
  };
  // An empty expected error means success. The first row shows that build's output is accepted
  // when nothing is changed, so each refusal below comes from the one field its row sets.
  const Case cases[] = {
      {"valid", {}, {}},
      {"no libp2p extension", {.with_extension = false}, Error::bad_certificate},
      {"unknown critical extension", {.extra_critical_extension = true}, Error::bad_certificate},
      {"host signature over other bytes", {.sign_other_message = true}, netstack::Error::bad_signature},
      {"secp256k1 host key", {.key_type = 2}, Error::unsupported_key},
      {"trailing bytes in SignedKey", {.garbage_extension = true}, Error::bad_certificate},
      {"expired", {.valid_from = -48h, .valid_for = 24h}, Error::bad_certificate},
      {"not yet valid", {.valid_from = 1h}, Error::bad_certificate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Building and verifying use the same instant, so the validity windows do not shift while the
    // test runs.
    auto result = verify_certificate(build(host, c.variant, now), now);
    if (!c.expected) {
      EXPECT_TRUE(result) << result.error().message();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.expected);
    }
  }
}

TEST(QuicTlsCertificate, refuses_a_certificate_whose_own_signature_is_broken) {
  auto cert = LocalCertificate::make(IdentityKey::generate());
  ASSERT_TRUE(cert);
  Bytes der = cert->der();
  // The signature is the last field of a certificate, so this flip leaves the signed part as it
  // was.
  der[der.size() - 5] ^= 0x40;  // inside the signature value
  auto result = verify_certificate(der);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), make_error_code(Error::bad_certificate));
}

TEST(QuicTlsCertificate, refuses_bytes_that_are_not_a_certificate) {
  // Nothing at all, a lone tag, a well-formed sequence that holds just the integer 0, and 300
  // bytes of noise.
  const Bytes cases[] = {{}, {0x30}, {0x30, 0x03, 0x02, 0x01, 0x00}, Bytes(300, 0xff)};
  for (const auto& der : cases) EXPECT_FALSE(verify_certificate(der));
}

TEST(QuicSignedKey, round_trips_short_and_long_fields) {
  const Bytes key(36, 0xaa), sig(300, 0xbb);
  // The sizes sit around the changes in DER length encoding. 127 still fits in one byte, 128
  // becomes 0x81 0x80, and 300 becomes 0x82 0x01 0x2c.
  for (std::size_t n : {std::size_t{0}, std::size_t{127}, std::size_t{128}, std::size_t{300}}) {
    const Bytes s(sig.begin(), sig.begin() + n);
    auto decoded = decode_signed_key(encode_signed_key(key, s));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->public_key, key);
    EXPECT_EQ(decoded->signature, s);
  }
}

TEST(QuicSignedKey, refuses_non_canonical_or_truncated_der) {
  struct Case {
    const char* name;
    Bytes der;
  };
  // The well-formed model is 30 06 04 01 aa 04 01 bb, a sequence of two one-byte octet strings.
  // Each row but the empty one and the last departs from it in one way. The long form row holds
  // the same content but writes length 6 as 81 06, which DER forbids because one encoding must be
  // the only one.
  const Case cases[] = {
      {"empty", {}},
      {"truncated", {0x30, 0x06, 0x04, 0x01, 0xaa, 0x04, 0x01}},
      {"trailing byte", {0x30, 0x06, 0x04, 0x01, 0xaa, 0x04, 0x01, 0xbb, 0x00}},
      {"one field", {0x30, 0x03, 0x04, 0x01, 0xaa}},
      {"three fields", {0x30, 0x09, 0x04, 0x01, 0xaa, 0x04, 0x01, 0xbb, 0x04, 0x01, 0xcc}},
      {"bit strings", {0x30, 0x06, 0x03, 0x01, 0xaa, 0x03, 0x01, 0xbb}},
      {"indefinite length", {0x30, 0x80, 0x04, 0x01, 0xaa, 0x04, 0x01, 0xbb, 0x00, 0x00}},
      {"long form for short length", {0x30, 0x81, 0x06, 0x04, 0x01, 0xaa, 0x04, 0x01, 0xbb}},
      {"not a sequence", {0x31, 0x06, 0x04, 0x01, 0xaa, 0x04, 0x01, 0xbb}},
      {"length past end", {0x30, 0x84, 0x7f, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_signed_key(c.der));
  }
}

}  // namespace
}  // namespace netstack::quic

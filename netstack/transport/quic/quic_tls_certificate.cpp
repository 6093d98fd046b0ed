/*
 * Builds and checks the self-signed certificates that tie a throwaway TLS key to a long-lived host
 * key. On the making side, the new certificate's public key is wrapped into a prefixed message,
 * signed by the host key, packed into an extension, and only then is the certificate signed with
 * its own key. Verification walks the same path backwards, rebuilding the message from the
 * received certificate. Both directions share the small DER reader and writer and the same message
 * builder, so a change to either one alters what peers must agree on.
 */
#include "netstack/transport/quic/quic_tls_certificate.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <optional>
#include <string>
#include <utility>

namespace netstack::quic {
namespace {

using Bytes = std::vector<std::uint8_t>;
using BytesView = std::span<const std::uint8_t>;

constexpr std::uint8_t kTagSequence = 0x30;
constexpr std::uint8_t kTagOctetString = 0x04;
constexpr std::uint8_t kTagBitString = 0x03;
// Upper bound on the extension contents that decode_signed_key() will parse; anything longer is
// refused before the first byte is read.
constexpr std::size_t kMaxSignedKeySize = 16 * 1024;

// One DER TLV: its tag, its contents and the whole encoding.
struct Tlv {
  std::uint8_t tag;
  BytesView value;
  BytesView whole;
};

// Reads one definite-length DER TLV at `pos` (single-byte tags only; lengths
// must use the shortest form).
std::optional<Tlv> read_tlv(BytesView in, std::size_t& pos) {
  const std::size_t start = pos;
  if (in.size() - pos < 2) return std::nullopt;
  const std::uint8_t tag = in[pos++];
  // Low five bits all set announce a multi-byte tag number, which this reader doesn't take.
  if ((tag & 0x1f) == 0x1f) return std::nullopt;
  std::size_t len = in[pos++];
  if (len & 0x80) {
    const std::size_t n = len & 0x7f;
    // A count of zero is the indefinite form (0x80). The limit of four length bytes keeps the
    // accumulated value within 32 bits.
    if (n == 0 || n > 4 || in.size() - pos < n) return std::nullopt;
    if (in[pos] == 0) return std::nullopt;  // not minimal
    len = 0;
    // Big-endian accumulation: 81 90 gives n = 1 and len = 144, while 82 01 2C gives 300. By
    // contrast, 81 05 is refused below because 5 fits the short form.
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | in[pos++];
    if (len < 0x80) return std::nullopt;  // should have used the short form
  }
  if (in.size() - pos < len) return std::nullopt;
  // The value view holds the contents only, while the whole view starts at the tag. Both borrow
  // from the input, which must outlive them.
  Tlv t{tag, in.subspan(pos, len), in.subspan(start, pos - start + len)};
  pos += len;
  return t;
}

void put_tlv(Bytes& out, std::uint8_t tag, BytesView value) {
  out.push_back(tag);
  const std::size_t n = value.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    Bytes len;
    // Peels off the low byte each round and inserts it in front, giving the shortest big-endian
    // form. For n = 300 the bytes become 01 2C and the prefix written is 82 01 2C.
    for (std::size_t v = n; v > 0; v >>= 8) len.insert(len.begin(), static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), value.begin(), value.end());
}

// Owners of GnuTLS objects.
struct CrtDeleter {
  void operator()(gnutls_x509_crt_int* p) const { gnutls_x509_crt_deinit(p); }
};
struct X509KeyDeleter {
  void operator()(gnutls_x509_privkey_int* p) const { gnutls_x509_privkey_deinit(p); }
};
struct PrivKeyDeleter {
  void operator()(gnutls_privkey_st* p) const { gnutls_privkey_deinit(p); }
};
struct PubKeyDeleter {
  void operator()(gnutls_pubkey_st* p) const { gnutls_pubkey_deinit(p); }
};
using Crt = std::unique_ptr<gnutls_x509_crt_int, CrtDeleter>;
using X509Key = std::unique_ptr<gnutls_x509_privkey_int, X509KeyDeleter>;
using PrivKey = std::unique_ptr<gnutls_privkey_st, PrivKeyDeleter>;
using PubKey = std::unique_ptr<gnutls_pubkey_st, PubKeyDeleter>;

// Copies a buffer that GnuTLS allocated and releases it with the library's own allocator. The
// pointer is cleared so that the datum no longer refers to freed memory.
Bytes take_datum(gnutls_datum_t& d) {
  Bytes out(d.data, d.data + d.size);
  gnutls_free(d.data);
  d.data = nullptr;
  return out;
}

// Goes through a pubkey object to get the DER of the whole SubjectPublicKeyInfo, algorithm
// included, rather than the bare key bits. It needs a certificate whose key is set but not one
// that is signed, which is why LocalCertificate::make() can call it midway.
Result<Bytes> subject_public_key_info(gnutls_x509_crt_t crt) {
  gnutls_pubkey_t raw = nullptr;
  if (gnutls_pubkey_init(&raw) < 0) return Error::tls_setup;
  PubKey pub(raw);
  if (gnutls_pubkey_import_x509(pub.get(), crt, 0) < 0) return Error::bad_certificate;
  gnutls_datum_t out{};
  if (gnutls_pubkey_export2(pub.get(), GNUTLS_X509_FMT_DER, &out) < 0) return Error::bad_certificate;
  return take_datum(out);
}

// The fixed prefix keeps a signature made here from being valid for some other use of the host
// key. With a 91-byte P-256 key structure the message is 21 + 91 = 112 bytes.
Bytes signed_message(BytesView spki) {
  Bytes msg(kSignaturePrefix.begin(), kSignaturePrefix.end());
  msg.insert(msg.end(), spki.begin(), spki.end());
  return msg;
}

// Checks the certificate's own signature over its TBS part. Done by hand
// rather than through a trust list: a certificate that trusts itself is
// accepted by list lookup without its signature being checked.
bool self_signature_valid(gnutls_x509_crt_t crt, BytesView der) {
  std::size_t pos = 0;
  auto outer = read_tlv(der, pos);
  // Requiring pos to reach the end refuses bytes trailing the certificate. The same test on the
  // inner position demands exactly three elements.
  if (!outer || outer->tag != kTagSequence || pos != der.size()) return false;
  std::size_t in = 0;
  auto tbs = read_tlv(outer->value, in);
  auto alg = read_tlv(outer->value, in);
  auto sig = read_tlv(outer->value, in);
  if (!tbs || !alg || !sig || in != outer->value.size()) return false;
  if (tbs->tag != kTagSequence || alg->tag != kTagSequence || sig->tag != kTagBitString) return false;
  // The first content byte of a BIT STRING counts the unused bits in its last byte. It must be
  // zero here, and it is skipped when the signature datum is built.
  if (sig->value.empty() || sig->value[0] != 0) return false;  // no unused bits
  const int algo = gnutls_x509_crt_get_signature_algorithm(crt);
  if (algo < 0 || algo == GNUTLS_SIGN_UNKNOWN) return false;
  gnutls_pubkey_t raw = nullptr;
  if (gnutls_pubkey_init(&raw) < 0) return false;
  PubKey pub(raw);
  if (gnutls_pubkey_import_x509(pub.get(), crt, 0) < 0) return false;
  // The signature covers the complete TBS encoding, so the tag and length bytes have to be
  // included. Passing only the contents would make every check fail.
  gnutls_datum_t data{const_cast<unsigned char*>(tbs->whole.data()),
                      static_cast<unsigned>(tbs->whole.size())};
  gnutls_datum_t signature{const_cast<unsigned char*>(sig->value.data() + 1),
                           static_cast<unsigned>(sig->value.size() - 1)};
  return gnutls_pubkey_verify_data2(pub.get(), static_cast<gnutls_sign_algorithm_t>(algo), 0, &data,
                                    &signature) >= 0;
}

}  // namespace

std::vector<std::uint8_t> encode_signed_key(std::span<const std::uint8_t> public_key,
                                            std::span<const std::uint8_t> signature) {
  // The inner elements are built first because the outer header needs their total length. A
  // 36-byte key and a 64-byte signature take 38 + 66 = 104 bytes, so the result starts with 30 68
  // and is 106 bytes long.
  Bytes body;
  put_tlv(body, kTagOctetString, public_key);
  put_tlv(body, kTagOctetString, signature);
  Bytes out;
  put_tlv(out, kTagSequence, body);
  return out;
}

Result<SignedKey> decode_signed_key(std::span<const std::uint8_t> der) {
  if (der.size() > kMaxSignedKeySize) return netstack::Error::malformed;
  std::size_t pos = 0;
  auto seq = read_tlv(der, pos);
  // The sequence must fill the input exactly, and its two elements must fill the sequence, so
  // neither level can carry extra data.
  if (!seq || seq->tag != kTagSequence || pos != der.size()) return netstack::Error::malformed;
  std::size_t in = 0;
  auto key = read_tlv(seq->value, in);
  auto sig = read_tlv(seq->value, in);
  if (!key || !sig || in != seq->value.size()) return netstack::Error::malformed;
  // Some encoders used BIT STRING here; OCTET STRING is what peers send.
  if (key->tag != kTagOctetString || sig->tag != kTagOctetString) return netstack::Error::malformed;
  return SignedKey{Bytes(key->value.begin(), key->value.end()),
                   Bytes(sig->value.begin(), sig->value.end())};
}

// The steps depend on each other: the key must be set before its encoding can be read back, and
// the extension must be in place before signing, since the certificate's signature covers it.
// Until the end all handles sit in unique_ptrs, so an early return frees them.
Result<LocalCertificate> LocalCertificate::make(const IdentityKey& host,
                                                std::chrono::system_clock::time_point now) {
  gnutls_x509_privkey_t raw_key = nullptr;
  if (gnutls_x509_privkey_init(&raw_key) < 0) return Error::tls_setup;
  X509Key key(raw_key);
  if (gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA,
                                   GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0) < 0) {
    return Error::tls_setup;
  }
  gnutls_x509_crt_t raw_crt = nullptr;
  if (gnutls_x509_crt_init(&raw_crt) < 0) return Error::tls_setup;
  Crt crt(raw_crt);

  std::uint8_t serial[16];
  if (gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial) < 0) return Error::tls_setup;
  // Clearing the top bit stops DER from reading the number as negative, and setting the lowest bit
  // keeps the leading byte from being zero. For example, 0x80 becomes 0x01 and 0xff becomes 0x7f.
  serial[0] = (serial[0] & 0x7f) | 0x01;  // positive and of full length
  const auto t = std::chrono::system_clock::to_time_t(now);
  static constexpr char kCommonName[] = "libp2p";
  // The lifetime is computed in 64 bits because 100 years of 365 days come to 3,153,600,000
  // seconds, more than a 32-bit int holds. Starting an hour early tolerates peers whose clocks run
  // behind.
  if (gnutls_x509_crt_set_version(crt.get(), 3) < 0 ||
      gnutls_x509_crt_set_serial(crt.get(), serial, sizeof serial) < 0 ||
      gnutls_x509_crt_set_activation_time(crt.get(), t - 3600) < 0 ||
      gnutls_x509_crt_set_expiration_time(crt.get(), t + 100LL * 365 * 24 * 3600) < 0 ||
      gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, kCommonName,
                                    sizeof kCommonName - 1) < 0 ||
      gnutls_x509_crt_set_key(crt.get(), key.get()) < 0) {
    return Error::tls_setup;
  }

  auto spki = subject_public_key_info(crt.get());
  if (!spki) return spki.error();
  const Bytes signature = host.sign(signed_message(*spki));
  const Bytes extension = encode_signed_key(host.public_key().to_protobuf(), signature);
  const std::string oid(kLibp2pExtensionOid);
  // The final argument marks the extension critical, so an X.509 verifier that doesn't understand
  // it has to refuse the certificate.
  if (gnutls_x509_crt_set_extension_by_oid(crt.get(), oid.c_str(), extension.data(),
                                           extension.size(), 1) < 0) {
    return Error::tls_setup;
  }

  gnutls_privkey_t raw_signer = nullptr;
  if (gnutls_privkey_init(&raw_signer) < 0) return Error::tls_setup;
  PrivKey signer(raw_signer);
  // Passing the certificate as its own issuer is what makes it self-signed. The signer is declared
  // after the key it wraps, so it is destroyed first.
  if (gnutls_privkey_import_x509(signer.get(), key.get(), 0) < 0 ||
      gnutls_x509_crt_privkey_sign(crt.get(), crt.get(), signer.get(), GNUTLS_DIG_SHA256, 0) < 0) {
    return Error::tls_setup;
  }
  gnutls_datum_t out{};
  if (gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, &out) < 0) return Error::tls_setup;

  LocalCertificate cert;
  cert.der_ = take_datum(out);
  // Ownership leaves the smart pointers only after the last step that can fail; from here the
  // LocalCertificate destructor frees both handles.
  cert.crt_ = crt.release();
  cert.key_ = key.release();
  return cert;
}

// The source is left with null handles, so its destructor frees nothing and each GnuTLS object has
// one owner.
LocalCertificate::LocalCertificate(LocalCertificate&& o) noexcept
    : crt_(std::exchange(o.crt_, nullptr)), key_(std::exchange(o.key_, nullptr)), der_(std::move(o.der_)) {}

LocalCertificate& LocalCertificate::operator=(LocalCertificate&& o) noexcept {
  if (this != &o) {
    this->~LocalCertificate();
    crt_ = std::exchange(o.crt_, nullptr);
    key_ = std::exchange(o.key_, nullptr);
    der_ = std::move(o.der_);
  }
  return *this;
}

LocalCertificate::~LocalCertificate() {
  if (crt_) gnutls_x509_crt_deinit(static_cast<gnutls_x509_crt_t>(crt_));
  if (key_) gnutls_x509_privkey_deinit(static_cast<gnutls_x509_privkey_t>(key_));
  crt_ = key_ = nullptr;
}

Result<PublicKey> verify_certificate(std::span<const std::uint8_t> der,
                                           std::chrono::system_clock::time_point now) {
  gnutls_x509_crt_t raw = nullptr;
  if (gnutls_x509_crt_init(&raw) < 0) return Error::tls_setup;
  Crt crt(raw);
  gnutls_datum_t datum{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  if (gnutls_x509_crt_import(crt.get(), &datum, GNUTLS_X509_FMT_DER) < 0) return Error::bad_certificate;

  const auto t = std::chrono::system_clock::to_time_t(now);
  const time_t not_before = gnutls_x509_crt_get_activation_time(crt.get());
  const time_t not_after = gnutls_x509_crt_get_expiration_time(crt.get());
  // GnuTLS reports a time it can't read as -1, which has to be caught before comparing. Both ends
  // of the validity period are inclusive.
  if (not_before == static_cast<time_t>(-1) || not_after == static_cast<time_t>(-1) ||
      t < not_before || t > not_after) {
    return Error::bad_certificate;
  }

  // Exactly one libp2p extension; no other critical extension.
  std::optional<Bytes> extension;
  // Walks the extensions by index until the library reports that none is left. Any other error,
  // including an OID too long for the buffer, refuses the certificate.
  for (unsigned i = 0;; ++i) {
    char oid[128];
    std::size_t oid_size = sizeof oid;
    unsigned critical = 0;
    const int rc = gnutls_x509_crt_get_extension_info(crt.get(), i, oid, &oid_size, &critical);
    if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    if (rc < 0) return Error::bad_certificate;
    if (std::string_view(oid) == kLibp2pExtensionOid) {
      // A second copy is refused rather than ignored, so there is no question of which one counts.
      if (extension) return Error::bad_certificate;
      gnutls_datum_t data{};
      if (gnutls_x509_crt_get_extension_data2(crt.get(), i, &data) < 0) return Error::bad_certificate;
      extension = take_datum(data);
    } else if (critical) {
      return Error::bad_certificate;
    }
  }
  if (!extension) return Error::bad_certificate;
  auto signed_key = decode_signed_key(*extension);
  if (!signed_key) return Error::bad_certificate;

  // Shows that whoever made the certificate holds its private key. The host signature checked
  // further down covers only the public key, not the rest of the certificate.
  if (!self_signature_valid(crt.get(), der)) return Error::bad_certificate;

  auto key = PublicKey::from_protobuf(signed_key->public_key);
  if (!key) return Error::bad_certificate;
  if (key->type() != KeyType::ed25519) return Error::unsupported_key;

  auto spki = subject_public_key_info(crt.get());
  if (!spki) return spki.error();
  // Binds the host key to this certificate's key. An extension copied from another certificate
  // fails here, because the message is rebuilt from a different public key.
  if (!key->verify(signed_message(*spki), signed_key->signature)) return netstack::Error::bad_signature;
  return std::move(*key);
}

}  // namespace netstack::quic

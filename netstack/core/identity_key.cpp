/*
 * Builds PublicKey and IdentityKey values from OpenSSL Ed25519 keys, raw bytes and protobuf
 * envelopes, and signs and verifies with them. The IdentityKey factories differ in where the
 * private key comes from, but each derives the public half from it through public_of, so the
 * stored pair matches. Unusable input comes back as an error value or false, while a failure to
 * generate a key or to sign throws.
 */
#include "netstack/core/identity_key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "netstack/core/keys.pb.h"

namespace netstack {
namespace {

// Takes over one reference to the key and frees it with the last copy. A null key gives a pointer
// that tests false, which callers use to detect OpenSSL failures.
std::shared_ptr<EVP_PKEY> wrap(EVP_PKEY* key) { return {key, &EVP_PKEY_free}; }

Result<PublicKey> public_of(EVP_PKEY* key) {
  Bytes raw(kEd25519KeySize);
  std::size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, raw.data(), &len) != 1 || len != kEd25519KeySize) {
    return Error::invalid_key;
  }
  return PublicKey::from_ed25519(raw);
}

}  // namespace

Result<PublicKey> PublicKey::from_protobuf(BytesView envelope) {
  // Checked before parsing, which also keeps the later cast of the size to int in range.
  if (envelope.size() > kMaxPublicKeySize) return Error::limit_exceeded;
  pb::PublicKey msg;
  // ParsePartial + IsInitialized: the plain parse logs to stderr on hostile input.
  if (!msg.ParsePartialFromArray(envelope.data(), static_cast<int>(envelope.size())) || !msg.IsInitialized()) {
    return Error::malformed;
  }
  const auto& d = msg.data();
  Bytes data(d.begin(), d.end());
  const auto type = static_cast<KeyType>(msg.type());
  // Only Ed25519 has its length checked here; other key types are kept as long as they are not
  // empty, though verify refuses them.
  if (type == KeyType::ed25519 && data.size() != kEd25519KeySize) return Error::invalid_key;
  if (data.empty()) return Error::invalid_key;
  return PublicKey(type, std::move(data));
}

Result<PublicKey> PublicKey::from_ed25519(BytesView raw) {
  if (raw.size() != kEd25519KeySize) return Error::invalid_key;
  return PublicKey(KeyType::ed25519, Bytes(raw.begin(), raw.end()));
}

Bytes PublicKey::to_protobuf() const {
  // Written by hand so the bytes are the canonical ones peer ids hash.
  Bytes out;
  out.reserve(data_.size() + 8);
  // Protobuf tag for field 1 as a varint; 0x12 below is field 2, length-delimited.
  out.push_back(0x08);
  out.push_back(static_cast<std::uint8_t>(type_));
  out.push_back(0x12);
  std::uint64_t n = data_.size();
  // Varint length, low seven bits first, with the top bit set while more bytes follow: 300 becomes
  // AC 02.
  while (n >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(n | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), data_.begin(), data_.end());
  return out;
}

bool PublicKey::verify(BytesView message, BytesView signature) const {
  if (type_ != KeyType::ed25519 || signature.size() != kEd25519SignatureSize) return false;
  auto key = wrap(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, data_.data(), data_.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The digest argument is null because Ed25519 does its own hashing; it also needs the whole
  // message in a single call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

IdentityKey IdentityKey::generate() {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                   &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    throw std::runtime_error("Ed25519 key generation failed");
  }
  auto key = wrap(raw);
  auto pub = public_of(key.get());
  if (!pub) throw std::runtime_error("Ed25519 key generation failed");
  return IdentityKey(std::move(key), std::move(*pub));
}

Result<IdentityKey> IdentityKey::from_secret(BytesView secret) {
  if (secret.size() != kEd25519KeySize) return Error::invalid_key;
  auto key = wrap(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size()));
  if (!key) return Error::invalid_key;
  auto pub = public_of(key.get());
  if (!pub) return pub.error();
  return IdentityKey(std::move(key), std::move(*pub));
}

Result<IdentityKey> IdentityKey::from_openssl_key(EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) return Error::invalid_key;
  auto pub = public_of(key);
  if (!pub) return pub.error();
  // wrap will release a reference, so one is added here and the caller keeps its own. Doing it
  // after public_of means the error return above has nothing to release.
  if (EVP_PKEY_up_ref(key) != 1) return Error::invalid_key;
  return IdentityKey(wrap(key), std::move(*pub));
}

Bytes IdentityKey::sign(BytesView message) const {
  Bytes sig(kEd25519SignatureSize);
  std::size_t len = sig.size();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1) {
    throw std::runtime_error("Ed25519 signing failed");
  }
  sig.resize(len);
  return sig;
}

}  // namespace netstack

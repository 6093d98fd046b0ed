/*
 * Wraps OpenSSL's Ed25519 keys in two value types, one that signs and one that verifies. Each
 * holds a reference-counted EVP_PKEY beside the raw public bytes, so reading those needs no
 * OpenSSL call. Keys are built through static factories that check their input; afterwards sign
 * throws on failure, while verify answers false. Bytes offered as a public key pass
 * is_edwards_point before OpenSSL gets them.
 */
#include "src/crypto/ed25519.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "src/crypto/random.h"

namespace ostrel::crypto {
namespace {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BnCtxDeleter {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnDeleter>;

// The count must go up before a second PkeyPtr takes the same pointer, since each PkeyPtr gives
// back one reference when it is destroyed. Without it the key would be freed twice.
PkeyPtr up_ref(const PkeyPtr& key) {
  EVP_PKEY_up_ref(key.get());
  return PkeyPtr(key.get());
}

}  // namespace

// Defined here because the header only forward-declares EVP_PKEY. The call drops one reference;
// the key itself goes with the last one.
void PkeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

CryptoResult<Ed25519SigningKey> Ed25519SigningKey::from_seed(std::span<const std::uint8_t, kEd25519SeedSize> seed) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return CryptoFailure{openssl_error_text("invalid Ed25519 seed")};
  Ed25519PublicKey pub{};
  std::size_t len = pub.size();
  // The public half is computed from the seed, so the two cannot disagree. len enters as the
  // buffer's size and leaves as the bytes written.
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return CryptoFailure{openssl_error_text("cannot derive the Ed25519 public key")};
  }
  return Ed25519SigningKey(std::move(key), pub);
}

Ed25519SigningKey Ed25519SigningKey::generate() {
  SecretBytes seed(kEd25519SeedSize);
  random_bytes(seed.span());
  // A failure in from_seed would surface here as the std::runtime_error that value() throws.
  return from_seed(std::span<const std::uint8_t, kEd25519SeedSize>(seed.data(), kEd25519SeedSize)).value();
}

// EVP keys are immutable once built, so copies may share one by reference count.
Ed25519SigningKey::Ed25519SigningKey(const Ed25519SigningKey& other)
    : key_(up_ref(other.key_)), public_key_(other.public_key_) {}

Ed25519SigningKey& Ed25519SigningKey::operator=(const Ed25519SigningKey& other) {
  if (this != &other) {
    key_ = up_ref(other.key_);
    public_key_ = other.public_key_;
  }
  return *this;
}

Ed25519Signature Ed25519SigningKey::sign(std::span<const std::uint8_t> message) const {
  Ed25519Signature sig{};
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  std::size_t len = sig.size();
  // The digest argument stays null because Ed25519 does its own hashing, and OpenSSL offers it
  // only as a one-shot call over the whole message.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != sig.size()) {
    // Only an allocation failure can get here.
    throw std::bad_alloc();
  }
  return sig;
}

// For Ed25519 the raw private key is the seed, so passing the result to from_seed rebuilds the
// same key.
SecretBytes Ed25519SigningKey::seed() const {
  SecretBytes out(kEd25519SeedSize);
  std::size_t len = out.size();
  EVP_PKEY_get_raw_private_key(key_.get(), out.data(), &len);
  return out;
}

CryptoResult<Ed25519VerifyingKey> Ed25519VerifyingKey::from_bytes(std::span<const std::uint8_t> bytes) {
  // The length must be checked before the copy into the fixed 32-byte array.
  if (bytes.size() != kEd25519PublicKeySize) {
    return CryptoFailure{"invalid Ed25519 public key length " + std::to_string(bytes.size())};
  }
  Ed25519PublicKey pub{};
  std::copy(bytes.begin(), bytes.end(), pub.begin());
  // OpenSSL's raw import checks only the length, so without this test bytes that are no curve
  // point would become a key.
  if (!is_edwards_point(pub)) return CryptoFailure{"Cannot decompress Edwards point"};
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
  if (!key) return CryptoFailure{openssl_error_text("invalid Ed25519 public key")};
  return Ed25519VerifyingKey(std::move(key), pub);
}

Ed25519VerifyingKey::Ed25519VerifyingKey(const Ed25519VerifyingKey& other)
    : key_(up_ref(other.key_)), bytes_(other.bytes_) {}

Ed25519VerifyingKey& Ed25519VerifyingKey::operator=(const Ed25519VerifyingKey& other) {
  if (this != &other) {
    key_ = up_ref(other.key_);
    bytes_ = other.bytes_;
  }
  return *this;
}

bool Ed25519VerifyingKey::verify(std::span<const std::uint8_t> message,
                                 std::span<const std::uint8_t, kEd25519SignatureSize> signature) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1) return false;
  // OpenSSL refuses S at or above the group order and compares the encoding of
  // [S]B - [k]A with R, without a cofactor multiplication.
  const int rc = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size());
  // A failed check can leave entries in this thread's error queue, where a later
  // openssl_error_text would report them for an unrelated operation.
  if (rc != 1) ERR_clear_error();
  return rc == 1;
}

bool is_edwards_point(std::span<const std::uint8_t, 32> encoded) {
  // -x^2 + y^2 = 1 + d x^2 y^2, so x^2 = (y^2 - 1) / (d y^2 + 1); the point
  // exists when that ratio is a square modulo p = 2^255 - 19 (zero included).
  std::unique_ptr<BN_CTX, BnCtxDeleter> ctx(BN_CTX_new());
  BnPtr p(BN_new()), d(BN_new()), y(BN_new()), y2(BN_new()), u(BN_new()), v(BN_new()), t(BN_new());
  if (!ctx || !p || !d || !y || !y2 || !u || !v || !t) throw std::bad_alloc();
  // p = 2^255 - 19
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  // d = -121665 / 121666 mod p
  BnPtr num(BN_new()), den(BN_new());
  BN_set_word(num.get(), 121665);
  // The numerator -121665 is written as p - 121665 to stay non-negative.
  BN_sub(num.get(), p.get(), num.get());
  BN_set_word(den.get(), 121666);
  BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get());
  BN_mod_mul(d.get(), num.get(), den.get(), p.get(), ctx.get());
  // y from the little-endian encoding without the sign bit, reduced mod p.
  std::array<std::uint8_t, 32> le{};
  std::copy(encoded.begin(), encoded.end(), le.begin());
  // The top bit of the last byte is the sign of x and no part of y.
  le[31] &= 0x7f;
  BN_lebin2bn(le.data(), le.size(), y.get());
  // The 255 bits can reach p + 18, so the values from p upwards wrap round to 0 through 18.
  BN_nnmod(y.get(), y.get(), p.get(), ctx.get());
  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  BN_one(t.get());
  // u is y^2 - 1 and v becomes d y^2 + 1; t holds the constant 1 until both are done and is then
  // reused for the ratio u / v.
  BN_mod_sub(u.get(), y2.get(), t.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), t.get(), p.get(), ctx.get());
  if (BN_is_zero(v.get())) return false;  // cannot happen: d is not a square
  BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get());
  BN_mod_mul(t.get(), u.get(), v.get(), p.get(), ctx.get());
  // The Kronecker symbol is 1 for a non-zero square, 0 for zero and -1 for a non-square. With y =
  // 1, u is 0 and so is the ratio, hence the point (0, 1) is accepted.
  return BN_kronecker(t.get(), p.get(), ctx.get()) >= 0;
}

}  // namespace ostrel::crypto

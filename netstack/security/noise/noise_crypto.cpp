/*
 * Turns shared secrets into cipher keys and applies them to handshake fields and, later, to
 * transport messages. SymmetricState drives the rest: mix_key advances the chaining key and rekeys
 * its CipherState, while mix_hash folds the transmitted bytes into a running hash that serves as
 * associated data for the next encryption. Both ends must therefore make the same calls in the
 * same order, or the next tag check fails. split() closes this phase by deriving two separate
 * ciphers from the last chaining key.
 */
#include "netstack/security/noise/noise_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <stdexcept>

namespace netstack::noise {
namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "noise"; }
  std::string message(int ev) const override {
    switch (static_cast<Error>(ev)) {
      case Error::malformed_message: return "malformed handshake message";
      case Error::decrypt_failed: return "decryption failed";
      case Error::bad_payload: return "malformed identity payload";
      case Error::bad_signature: return "bad signature";
      case Error::invalid_key: return "invalid remote key";
      case Error::nonce_exhausted: return "nonce exhausted";
      case Error::handshake_state: return "handshake step out of order";
    }
    return "unknown error";
  }
};

// Authenticates `a` followed by `b` as one message, which lets hkdf2 append its counter byte
// without joining buffers.
Key hmac(const Key& key, BytesView a, BytesView b = {}) {
  Key out{};
  unsigned len = 0;
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), &EVP_MAC_free);
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()), &EVP_MAC_CTX_free);
  // The parameter constructor wants a non-const char pointer, hence a local array; the size 0
  // passed with it means "use the string's length".
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  std::size_t outl = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), a.data(), a.size()) != 1 || EVP_MAC_update(ctx.get(), b.data(), b.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &outl, out.size()) != 1) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  (void)len;
  return out;
}

// HKDF as Noise defines it, two outputs.
std::pair<Key, Key> hkdf2(const Key& ck, BytesView ikm) {
  // Extract step: the chaining key is the HMAC key and the new secret is the message. split()
  // passes no secret at all, which is valid input here.
  const Key temp = hmac(ck, ikm);
  const std::uint8_t one = 1;
  const Key out1 = hmac(temp, BytesView(&one, 1));
  const std::uint8_t two = 2;
  // The second output covers the first one plus the byte 2, so the two keys differ although both
  // come from `temp`.
  const Key out2 = hmac(temp, out1, BytesView(&two, 1));
  return {out1, out2};
}

}  // namespace

const boost::system::error_category& error_category() noexcept {
  // One shared instance, because Boost tells categories without an id apart by their address.
  static const Category c;
  return c;
}

X25519Key X25519Key::generate() {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr),
                                                                   &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    throw std::runtime_error("X25519 key generation failed");
  }
  // Shared ownership lets copies of an X25519Key refer to one OpenSSL key; the public half is
  // exported once, so public_key() needs no OpenSSL call.
  std::shared_ptr<EVP_PKEY> key(raw, &EVP_PKEY_free);
  Key pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(raw, pub.data(), &len) != 1) throw std::runtime_error("X25519 key export failed");
  return X25519Key(std::move(key), pub);
}

Result<Key> X25519Key::dh(const Key& remote) const {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, remote.data(), remote.size()), &EVP_PKEY_free);
  if (!peer) return Error::invalid_key;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr),
                                                                   &EVP_PKEY_CTX_free);
  Key out{};
  // In-out value: the buffer's capacity going in, the bytes written coming out. Any length but 32
  // is refused below.
  std::size_t len = out.size();
  // OpenSSL refuses an all-zero shared secret (low-order remote point).
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return Error::invalid_key;
  }
  return out;
}

namespace {

// One encryption and one decryption context per thread, keyed for each
// message: a cipher state then holds only its key and counter, not two
// OpenSSL contexts of about 1 KiB each for as long as its connection lives.
struct ThreadContexts {
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  // Runs at thread exit. Freeing null is allowed, so a thread that used only one direction needs
  // no check.
  ~ThreadContexts() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

// Selects the cipher once, without key or nonce; encrypt() and decrypt() supply those for each
// message. They finish with the context before returning, so many cipher states can share it on
// one thread.
EVP_CIPHER_CTX* thread_context(bool encrypting) {
  thread_local ThreadContexts contexts;
  EVP_CIPHER_CTX*& ctx = encrypting ? contexts.enc : contexts.dec;
  if (ctx) return ctx;
  ctx = EVP_CIPHER_CTX_new();
  if (!ctx || EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, encrypting ? 1 : 0) != 1) {
    throw std::runtime_error("ChaCha20-Poly1305 set-up failed");
  }
  return ctx;
}

}  // namespace

CipherState::CipherState() = default;

CipherState::~CipherState() { OPENSSL_cleanse(key_.data(), key_.size()); }

// Moving strips the source of its key and counter. Two live copies of one state would encrypt
// different messages under the same key and nonce, which breaks ChaCha20-Poly1305.
CipherState::CipherState(CipherState&& o) noexcept
    : key_(o.key_), has_key_(std::exchange(o.has_key_, false)), n_(std::exchange(o.n_, 0)) {
  OPENSSL_cleanse(o.key_.data(), o.key_.size());
}

CipherState& CipherState::operator=(CipherState&& o) noexcept {
  // Without this check a self-move would wipe the key it is meant to keep.
  if (this != &o) {
    key_ = o.key_;
    OPENSSL_cleanse(o.key_.data(), o.key_.size());
    has_key_ = std::exchange(o.has_key_, false);
    n_ = std::exchange(o.n_, 0);
  }
  return *this;
}

void CipherState::initialize_key(const Key& key) {
  key_ = key;
  has_key_ = true;
  // Restarting at zero is right only for a fresh key; setting the same key again would repeat
  // nonces.
  n_ = 0;
}

void CipherState::make_nonce(std::uint8_t out[12]) const {
  // 32 zero bits, then the counter little-endian.
  std::memset(out, 0, 4);
  // For example, n_ = 258 (0x0102) gives out[4] = 2, out[5] = 1 and zeros after that.
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n_ >> (8 * i));
}

Result<void> CipherState::encrypt(BytesView ad, BytesView plain, std::uint8_t* out) {
  // The last counter value is given up, so ++n_ can never wrap to 0 and reuse a nonce under this
  // key.
  if (n_ == UINT64_MAX) return Error::nonce_exhausted;
  std::uint8_t nonce[12];
  make_nonce(nonce);
  int len = 0;
  EVP_CIPHER_CTX* enc = thread_context(true);
  // The null cipher argument keeps the one chosen in thread_context. Associated data goes in with
  // a null output, so it is authenticated but not emitted. The ciphertext is as long as the
  // plaintext, which puts the tag at out + plain.size(): a 32-byte key becomes 48 bytes with its
  // tag at offset 32.
  if (EVP_EncryptInit_ex(enc, nullptr, nullptr, key_.data(), nonce) != 1 ||
      (!ad.empty() && EVP_EncryptUpdate(enc, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) ||
      EVP_EncryptUpdate(enc, out, &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(enc, out + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + plain.size()) != 1) {
    throw std::runtime_error("ChaCha20-Poly1305 encryption failed");
  }
  ++n_;
  return {};
}

Result<void> CipherState::decrypt(BytesView ad, BytesView cipher, std::uint8_t* out) {
  if (cipher.size() < kTagSize) return Error::decrypt_failed;
  if (n_ == UINT64_MAX) return Error::nonce_exhausted;
  std::uint8_t nonce[12];
  make_nonce(nonce);
  const std::size_t body = cipher.size() - kTagSize;
  std::uint8_t tag[kTagSize];
  std::memcpy(tag, cipher.data() + body, kTagSize);  // `out` may overlap `cipher`
  int len = 0;
  EVP_CIPHER_CTX* dec = thread_context(false);
  if (EVP_DecryptInit_ex(dec, nullptr, nullptr, key_.data(), nonce) != 1 ||
      (!ad.empty() && EVP_DecryptUpdate(dec, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) ||
      EVP_DecryptUpdate(dec, out, &len, cipher.data(), static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(dec, out + len, &len) != 1) {
    // The tag is checked only in the final call, after the body was written to `out`, so those
    // bytes must not be used after an error. The counter also stays where it was.
    return Error::decrypt_failed;
  }
  ++n_;
  return {};
}

SymmetricState::SymmetricState() {
  // The protocol name is exactly 32 bytes, so it is the initial hash as is.
  static_assert(kProtocolName.size() == kKeySize);
  std::memcpy(h_.data(), kProtocolName.data(), kKeySize);
  ck_ = h_;
  // Not a no-op: it replaces h_ with the hash of h_ itself. Dropping it would make the hash differ
  // from the peer's, while ck_ keeps the unhashed name.
  mix_hash({});  // empty prologue
}

// Computes SHA-256(h_ || data) and stores it back in h_; the old value is fully consumed before
// the final call overwrites it.
void SymmetricState::mix_hash(BytesView data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), h_.data(), h_.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), h_.data(), &len) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
}

void SymmetricState::mix_key(const Key& ikm) {
  auto [ck, k] = hkdf2(ck_, ikm);
  ck_ = ck;
  // Each mixed secret brings a new cipher key and sets the message counter back to zero.
  cipher_.initialize_key(k);
  OPENSSL_cleanse(k.data(), k.size());
}

Result<void> SymmetricState::encrypt_and_hash(BytesView plain, Bytes& out) {
  // `out` may already hold earlier fields, such as the 32-byte ephemeral key of message 2; only
  // the bytes added from here on are hashed.
  const std::size_t start = out.size();
  if (cipher_.has_key()) {
    out.resize(start + plain.size() + kTagSize);
    if (auto r = cipher_.encrypt(h_, plain, out.data() + start); !r) return r;
  } else {
    out.insert(out.end(), plain.begin(), plain.end());
  }
  mix_hash(BytesView(out).subspan(start));
  return {};
}

Result<Bytes> SymmetricState::decrypt_and_hash(BytesView cipher) {
  Bytes plain;
  if (cipher_.has_key()) {
    if (cipher.size() < kTagSize) return Error::malformed_message;
    plain.resize(cipher.size() - kTagSize);
    if (auto r = cipher_.decrypt(h_, cipher, plain.data()); !r) return r.error();
  } else {
    plain.assign(cipher.begin(), cipher.end());
  }
  // Hashes the received form, not the plaintext, as the sender did. It must follow decryption,
  // which needs the earlier hash as associated data.
  mix_hash(cipher);
  return plain;
}

std::pair<CipherState, CipherState> SymmetricState::split() {
  auto [k1, k2] = hkdf2(ck_, {});
  std::pair<CipherState, CipherState> out;
  out.first.initialize_key(k1);
  out.second.initialize_key(k2);
  OPENSSL_cleanse(k1.data(), k1.size());
  OPENSSL_cleanse(k2.data(), k2.size());
  // With the chaining key wiped, split() is a one-time call; handshake_hash() stays readable.
  OPENSSL_cleanse(ck_.data(), ck_.size());
  return out;
}

}  // namespace netstack::noise

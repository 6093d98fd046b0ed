/*
 * Makes X25519 secrets, derives their public keys and computes shared secrets through OpenSSL key
 * objects. Raw 32-byte secrets are wrapped in a key object for the length of one call, and
 * failures to set one up are thrown as std::bad_alloc. The low-order test runs the ordinary key
 * agreement with a fixed secret and looks for the all-zero result.
 */
#include "src/crypto/x25519.h"

#include <array>
#include <memory>
#include <new>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "src/crypto/ed25519.h"
#include "src/crypto/random.h"

namespace ostrel::crypto {
namespace {

struct CtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

PkeyPtr private_key(std::span<const std::uint8_t, kX25519KeySize> secret) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  if (!key) throw std::bad_alloc();  // any 32 bytes are a valid X25519 secret
  return key;
}

}  // namespace

SecretBytes x25519_generate_secret() {
  // The bytes are kept as drawn; clamping happens inside the X25519 computation, not here.
  SecretBytes secret(kX25519KeySize);
  random_bytes(secret.span());
  return secret;
}

X25519PublicKey x25519_public_key(std::span<const std::uint8_t, kX25519KeySize> secret) {
  PkeyPtr key = private_key(secret);
  X25519PublicKey pub{};
  std::size_t len = pub.size();
  EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len);
  return pub;
}

SecretBytes x25519(std::span<const std::uint8_t, kX25519KeySize> secret,
                   std::span<const std::uint8_t, kX25519KeySize> peer_public) {
  PkeyPtr own = private_key(secret);
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!peer) throw std::bad_alloc();
  std::unique_ptr<EVP_PKEY_CTX, CtxDeleter> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  SecretBytes out(kX25519KeySize);
  std::size_t len = out.size();
  // The last argument 0 turns off OpenSSL's own check of the peer key, so the outcome is decided
  // by the derive call below.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1) {
    throw std::bad_alloc();
  }
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) {
    // OpenSSL refuses exactly one outcome for 32-byte inputs: the all-zero
    // shared secret of a low-order peer key. It is handed back as zeros.
    ERR_clear_error();
    // Zeroes the buffer in place and keeps its 32-byte size, which clear() would not.
    wipe(out.span());
  }
  return out;
}

bool x25519_is_low_order(std::span<const std::uint8_t, kX25519KeySize> peer_public) {
  static constexpr std::array<std::uint8_t, kX25519KeySize> kProbe{0x42, 0x13, 0x37, 0x99, 0x01, 0x02, 0x03, 0x04,
                                                                   0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c,
                                                                   0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14,
                                                                   0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c};
  SecretBytes shared = x25519(kProbe, peer_public);
  std::uint8_t acc = 0;
  // ORs the bytes together, so acc stays 0 only if all 32 are zero.
  for (std::uint8_t b : shared.span()) acc |= b;
  return acc == 0;
}

}  // namespace ostrel::crypto

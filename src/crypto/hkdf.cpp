#include "src/crypto/hkdf.h"

#include <memory>
#include <new>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/kdf.h>

namespace ostrel::crypto {
namespace {

struct CtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// OpenSSL wants a non-null pointer even for empty inputs.
const unsigned char* ptr(std::span<const std::uint8_t> s) {
  static const unsigned char kEmpty = 0;
  return s.empty() ? &kEmpty : s.data();
}

}  // namespace

SecretBytes hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                        std::span<const std::uint8_t> info, std::size_t length) {
  if (length > 255 * 32) throw std::invalid_argument("HKDF output too long");
  std::unique_ptr<EVP_PKEY_CTX, CtxDeleter> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  SecretBytes out(length);
  std::size_t len = length;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), ptr(salt), static_cast<int>(salt.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ptr(ikm), static_cast<int>(ikm.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), ptr(info), static_cast<int>(info.size())) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != length) {
    throw std::bad_alloc();
  }
  return out;
}

}  // namespace ostrel::crypto

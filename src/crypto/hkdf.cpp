/*
 * Derives key material with OpenSSL's HKDF, running extract and expand in one call. The algorithm
 * object is shared by the whole process, while each derivation gets its own context. Failures are
 * thrown, not returned.
 */
#include "src/crypto/hkdf.h"

#include <memory>
#include <new>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

namespace ostrel::crypto {
namespace {

struct KdfCtxDeleter {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// Fetched once: a fetch per call costs more than the two HMACs themselves.
EVP_KDF* hkdf_kdf() {
  // Initialised once even with several threads, and kept until the process ends. A failed fetch is
  // kept too, so later calls would go on throwing.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  return kdf;
}

// OpenSSL wants a non-null pointer even for empty inputs.
void* ptr(std::span<const std::uint8_t> s) {
  static unsigned char kEmpty = 0;
  return s.empty() ? &kEmpty : const_cast<std::uint8_t*>(s.data());
}

}  // namespace

SecretBytes hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                        std::span<const std::uint8_t> info, std::size_t length) {
  // HKDF numbers its 32-byte blocks with one byte, which limits the output to 8160 bytes.
  if (length > 255 * 32) throw std::invalid_argument("HKDF output too long");
  EVP_KDF* kdf = hkdf_kdf();
  if (kdf == nullptr) throw std::bad_alloc();
  std::unique_ptr<EVP_KDF_CTX, KdfCtxDeleter> ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) throw std::bad_alloc();
  // OSSL_PARAM wants a writable char pointer; the length 0 given below makes OpenSSL measure the
  // string itself. The parameters only point at their data, so digest and the input spans must
  // stay alive until the derive call.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(ikm), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  SecretBytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) throw std::bad_alloc();
  return out;
}

}  // namespace ostrel::crypto

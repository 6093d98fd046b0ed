/*
 * Seals and opens byte strings with AES-256-GCM through OpenSSL's EVP calls. Encryption returns
 * one buffer, ciphertext then tag, and decryption takes that same layout and splits it 16 bytes
 * before its end. Both need the same key and nonce; a nonce must not be repeated under one key,
 * and keeping to that is left to the caller. OpenSSL's failures come back as CryptoFailure values.
 */
#include "src/crypto/aes_gcm.h"

#include <climits>
#include <memory>

#include <openssl/evp.h>

namespace ostrel::crypto {
namespace {

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

}  // namespace

CryptoResult<std::vector<std::uint8_t>> aes256gcm_encrypt(std::span<const std::uint8_t, kAesGcmKeySize> key,
                                                          const AesGcmNonce& nonce,
                                                          std::span<const std::uint8_t> plaintext) {
  // EVP lengths are int, so plaintext and tag together must fit one; this also keeps the cast
  // below exact.
  if (plaintext.size() > INT_MAX - kAesGcmTagSize) return CryptoFailure{"plaintext too long"};
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) {
    return CryptoFailure{openssl_error_text("cipher set-up failed")};
  }
  std::vector<std::uint8_t> out(plaintext.size() + kAesGcmTagSize);
  int len = 0;
  int total = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
    return CryptoFailure{openssl_error_text("encryption failed")};
  }
  total = len;
  // GCM works as a stream mode, so the final call adds no bytes and the tag follows the ciphertext
  // directly: 100 bytes of plaintext give 116, with the tag at offset 100.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kAesGcmTagSize, out.data() + plaintext.size()) != 1) {
    return CryptoFailure{openssl_error_text("encryption failed")};
  }
  return out;
}

CryptoResult<SecretBytes> aes256gcm_decrypt(std::span<const std::uint8_t, kAesGcmKeySize> key,
                                            const AesGcmNonce& nonce, std::span<const std::uint8_t> sealed) {
  if (sealed.size() < kAesGcmTagSize) return CryptoFailure{"aead::Error"};
  if (sealed.size() > INT_MAX) return CryptoFailure{"ciphertext too long"};
  const std::size_t body = sealed.size() - kAesGcmTagSize;
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) {
    return CryptoFailure{openssl_error_text("cipher set-up failed")};
  }
  SecretBytes out(body);
  int len = 0;
  if (body > 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(body)) != 1) {
    return CryptoFailure{"aead::Error"};
  }
  // The tag is const in meaning; OpenSSL's interface takes a non-const pointer.
  std::array<std::uint8_t, kAesGcmTagSize> tag{};
  std::copy(sealed.begin() + body, sealed.end(), tag.begin());
  // The tag has to be set before the final call, which compares it. Until that call succeeds the
  // bytes in out are unauthenticated and must not be returned.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAesGcmTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &len) != 1) {
    return CryptoFailure{"aead::Error"};  // out is wiped as it goes out of scope
  }
  return out;
}

}  // namespace ostrel::crypto

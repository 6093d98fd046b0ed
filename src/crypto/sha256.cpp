/*
 * Hashes bytes in one EVP_Digest call, whose failure is thrown as std::bad_alloc, and spells the
 * digest out through the hex codec.
 */
#include "src/crypto/sha256.h"

#include <new>

#include <openssl/evp.h>

#include "src/codec/hex.h"

namespace ostrel::crypto {

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> data) { return codec::to_hex(sha256(data)); }

}  // namespace ostrel::crypto

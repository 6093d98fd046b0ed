/*
 * Applies Ed25519 to raw bytes, checking a signature's length before its validity.
 */
#include "src/records/signed_record.h"

namespace ostrel::records {

std::vector<std::uint8_t> sign_bytes(const crypto::Ed25519SigningKey& key, std::span<const std::uint8_t> bytes) {
  const auto sig = key.sign(bytes);
  return {sig.begin(), sig.end()};
}

Result<bool> verify_bytes(const crypto::Ed25519VerifyingKey& key, std::span<const std::uint8_t> bytes,
                          std::span<const std::uint8_t> signature) {
  // Must come first: first<64>() needs at least that many bytes, and a longer signature would be
  // cut to its first 64.
  if (signature.size() != crypto::kEd25519SignatureSize) {
    return AppError::crypto("Invalid signature format: signature error");
  }
  return key.verify(bytes, signature.first<crypto::kEd25519SignatureSize>());
}

}  // namespace ostrel::records

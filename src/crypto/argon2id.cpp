/*
 * Derives key bytes from a password and salt with one libargon2 call, turning its error code into
 * a CryptoFailure.
 */
#include "src/crypto/argon2id.h"

#include <argon2.h>

namespace ostrel::crypto {

CryptoResult<SecretBytes> argon2id(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                                   const Argon2Params& params) {
  SecretBytes out(params.output_size);
  // Passes come before memory here, unlike in Argon2Params. The nullptr and 0 decline the encoded
  // text form.
  const int rc = argon2_hash(params.passes, params.memory_kib, params.lanes, password.data(), password.size(),
                             salt.data(), salt.size(), out.data(), out.size(), nullptr, 0, Argon2_id,
                             ARGON2_VERSION_13);
  if (rc != ARGON2_OK) return CryptoFailure{argon2_error_message(rc)};
  return out;
}

}  // namespace ostrel::crypto

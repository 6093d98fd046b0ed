/*
 * Overwrites secret memory with OPENSSL_cleanse and turns OpenSSL's error queue into text.
 */
#include "src/crypto/secret_bytes.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "src/crypto/crypto_result.h"

namespace ostrel::crypto {

void wipe(void* data, std::size_t size) {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

void wipe(std::string& text) {
  // Growing to capacity brings leftover characters past the current size within reach of the wipe,
  // without reallocating.
  text.resize(text.capacity());
  wipe(text.data(), text.size());
  text.clear();
}

std::string openssl_error_text(const char* fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace ostrel::crypto

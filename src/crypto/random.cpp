/*
 * Fills a span from OpenSSL's RAND_bytes and ends the process when that fails.
 */
#include "src/crypto/random.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include <openssl/rand.h>

namespace ostrel::crypto {

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // RAND_bytes takes an int length, so a span beyond INT_MAX bytes needs several calls.
    const std::size_t chunk = std::min<std::size_t>(out.size() - done, std::numeric_limits<int>::max());
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      std::fputs("fatal: the system random source failed\n", stderr);
      std::abort();
    }
    done += chunk;
  }
}

}  // namespace ostrel::crypto

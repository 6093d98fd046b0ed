/*
 * Both texts are folded to one form and compared as plain bytes; the folded copies, one of which
 * holds the passphrase, are wiped before returning.
 */
#include "src/services/passphrase_hint.h"

#include <string>

#include "src/crypto/secret_bytes.h"

namespace ostrel::services {
namespace {

// Lower-case ASCII letters, without white space (ASCII and U+00A0).
std::string folded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) continue;
    // U+00A0 is the byte pair C2 A0 in UTF-8; the extra step skips its second byte.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xA0) {
      ++i;
      continue;
    }
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
  }
  return out;
}

}  // namespace

bool hint_holds_passphrase(std::string_view hint, std::string_view passphrase) {
  std::string h = folded(hint);
  std::string p = folded(passphrase);
  // An empty needle is found in every string, hence the test for one.
  const bool holds = !p.empty() && h.find(p) != std::string::npos;
  crypto::wipe(h);
  crypto::wipe(p);
  return holds;
}

}  // namespace ostrel::services

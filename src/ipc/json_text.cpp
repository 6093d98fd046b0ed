/*
 * Produces text that is valid UTF-8 even when the input is not, either by dumping a JSON value or
 * by repairing raw bytes.
 */
#include "src/ipc/json_text.h"

namespace ostrel::ipc {

std::string to_json_text(const nlohmann::ordered_json& v) {
  // An indent of -1 means one line, and false keeps non-ASCII characters unescaped. The default
  // error handler would throw on invalid UTF-8.
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string utf8_lossy(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  const std::size_t n = in.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  while (i < n) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Length and the allowed range of the second byte (excludes overlongs,
    // surrogates and code points past U+10FFFF).
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // A stray continuation byte, or one that can start no sequence, is replaced alone.
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < len && i + k < n; ++k) {
      unsigned char b = byte(i + k);
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
    }
    if (k == len) {
      out.append(in.substr(i, len));
    } else {
      out += kReplacement;  // the maximal valid prefix counts as one error
    }
    // k is at least 1, so the loop advances. For E2 82 41, one U+FFFD replaces two bytes and 41 is
    // read afresh as 'A'.
    i += k;
  }
  return out;
}

}  // namespace ostrel::ipc

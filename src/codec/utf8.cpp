#include "src/codec/utf8.h"

#include <utility>

namespace ostrel::codec {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the longest prefix of `s` that could begin a valid sequence
// (at least 1); equal to the sequence's length when it is complete.
std::size_t valid_prefix_length(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t i = 1;
  for (; i < need && i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (i == 1 ? (c < lo || c > hi) : !is_continuation(c)) break;
  }
  return i;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  const std::size_t prefix = valid_prefix_length(s);
  std::size_t need = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  return prefix == need ? need : 0;
}

std::size_t utf8_invalid_length(std::string_view s) { return valid_prefix_length(s); }

bool is_valid_utf8(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = utf8_sequence_length(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t end = max_bytes;
  // Back off continuation bytes to the start of the sequence they belong to.
  std::size_t back = 0;
  while (end > 0 && back < 3 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) {
    --end;
    ++back;
  }
  if ((static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) end = max_bytes;  // not UTF-8 there: cut as is
  return s.substr(0, end);
}

std::string to_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::size_t n = utf8_sequence_length(s);
    if (n != 0) {
      out.append(s.substr(0, n));
    } else {
      n = valid_prefix_length(s);
      out.append(kReplacement);
    }
    s.remove_prefix(n);
  }
  return out;
}

std::string Utf8Error::message() const {
  if (error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::optional<Utf8Error> check_utf8(std::string_view s) {
  std::size_t at = 0;
  while (at < s.size()) {
    const std::string_view rest = s.substr(at);
    const std::size_t n = utf8_sequence_length(rest);
    if (n == 0) {
      const std::size_t bad = utf8_invalid_length(rest);
      // A valid prefix cut short by the end of the input is incomplete.
      if (bad == rest.size() && static_cast<unsigned char>(rest[0]) >= 0xC2 &&
          static_cast<unsigned char>(rest[0]) <= 0xF4) {
        return Utf8Error{at, std::nullopt};
      }
      return Utf8Error{at, bad};
    }
    at += n;
  }
  return std::nullopt;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

// The code point of the valid sequence at the start of `s`, with its length;
// length 0 when the bytes are not a valid sequence.
std::pair<char32_t, std::size_t> decode_first(std::string_view s) {
  const std::size_t n = utf8_sequence_length(s);
  if (n == 0) return {0, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  char32_t c = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return {c, n};
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    auto [c, n] = decode_first(s);
    if (n == 0 || !is_white_space(c)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // The last sequence starts at the last byte that is not a continuation byte.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && is_continuation(static_cast<unsigned char>(s[start]))) --start;
    auto [c, n] = decode_first(s.substr(start));
    if (n != s.size() - start || !is_white_space(c)) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace ostrel::codec

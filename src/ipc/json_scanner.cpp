/*
 * Splits a JSON text into tokens, one per call of next(), checking spelling and UTF-8 on the way.
 * It does not check how tokens follow each other; that is left to the caller. The position moves
 * forward through the text, and strings and numbers leave their value in members that the
 * accessors read. Strings with escapes and numbers that become doubles share one scratch buffer,
 * so a string must be used before the next token is read. byte_run() is a shortcut for long arrays
 * of small numbers and may be tried right after a BeginArray.
 */
#include "src/ipc/json_scanner.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>

namespace ostrel::ipc {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool in_range(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence(std::string_view s) {
  // The cast matters where char is signed: 0xC3 would otherwise compare as a negative number. `s`
  // must not be empty, since its first byte is read unchecked.
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = at(0);
  if (c < 0x80) return 1;
  // Bounds of the second byte, narrowed below for four lead bytes. 0xE0 and 0xF0 raise the lower
  // one to exclude overlong forms, 0xED lowers the upper one to exclude surrogates, and 0xF4 to
  // stay within U+10FFFF. So E0 80 80 is refused, because 0x80 is below 0xA0.
  unsigned char lo = 0x80, hi = 0xBF;
  std::size_t n = 0;
  if (in_range(c, 0xC2, 0xDF)) {
    n = 2;
  } else if (c == 0xE0) {
    n = 3, lo = 0xA0;
  } else if (in_range(c, 0xE1, 0xEC) || c == 0xEE || c == 0xEF) {
    n = 3;
  } else if (c == 0xED) {
    n = 3, hi = 0x9F;
  } else if (c == 0xF0) {
    n = 4, lo = 0x90;
  } else if (in_range(c, 0xF1, 0xF3)) {
    n = 4;
  } else if (c == 0xF4) {
    n = 4, hi = 0x8F;
  } else {
    return 0;
  }
  // The length is tested first, so a sequence cut off by the end of the text is refused without
  // reading past it.
  if (s.size() < n || !in_range(at(1), lo, hi)) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (!in_range(at(i), 0x80, 0xBF)) return 0;
  }
  return n;
}

// U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::vector<char, WipingAllocator<char>>& out, std::uint32_t cp) {
  const auto put = [&](std::uint32_t b) { out.push_back(static_cast<char>(b)); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
}

// Numbers are read in the C locale whatever the program's locale is.
locale_t c_numeric_locale() {
  // In a locale with a decimal comma, strtod would stop at the point of "1.5" and give 1.
  static const locale_t loc = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

JsonToken JsonScanner::next() {
  if (!started_) {
    started_ = true;
    if (!text_.empty() && static_cast<unsigned char>(text_[0]) == 0xEF) {
      // No JSON token starts with 0xEF, so anything but the full mark is an error.
      if (!text_.starts_with("\xEF\xBB\xBF")) return JsonToken::Error;
      pos_ = 3;
    }
  }
  while (pos_ < text_.size() &&
         (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
    ++pos_;
  }
  if (pos_ >= text_.size()) return JsonToken::EndOfInput;
  switch (text_[pos_]) {
    case '[': ++pos_; return JsonToken::BeginArray;
    case ']': ++pos_; return JsonToken::EndArray;
    case '{': ++pos_; return JsonToken::BeginObject;
    case '}': ++pos_; return JsonToken::EndObject;
    case ':': ++pos_; return JsonToken::NameSeparator;
    case ',': ++pos_; return JsonToken::ValueSeparator;
    case 't': return scan_literal("true", JsonToken::True);
    case 'f': return scan_literal("false", JsonToken::False);
    case 'n': return scan_literal("null", JsonToken::Null);
    case '"': ++pos_; return scan_string();
    // The position stays on the NUL, so further calls give EndOfInput again.
    case '\0': return JsonToken::EndOfInput;
    default:
      if (text_[pos_] == '-' || is_digit(text_[pos_])) return scan_number();
      return JsonToken::Error;
  }
}

// Works on a local index and moves pos_ only on success, so after a failure the caller can read
// the same array with next(). `out` may then hold the numbers read so far.
bool JsonScanner::byte_run(std::size_t min, std::vector<std::uint8_t>& out) {
  out.clear();
  // Each number takes at least two characters ("0,").
  if ((text_.size() - pos_) / 2 < min) return false;
  std::size_t i = pos_;
  const auto skip_space = [&] {
    while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t' || text_[i] == '\n' || text_[i] == '\r')) ++i;
  };
  skip_space();
  for (;;) {
    if (i >= text_.size() || !is_digit(text_[i])) return false;
    unsigned value = static_cast<unsigned>(text_[i++] - '0');
    // A zero stands alone, so "07" fails at the '7', where a comma or bracket is due. Otherwise up
    // to three digits are taken: "256" fails by value and "1000" by its fourth digit.
    if (value != 0) {
      for (int digits = 1; digits < 3 && i < text_.size() && is_digit(text_[i]); ++digits) {
        value = value * 10 + static_cast<unsigned>(text_[i++] - '0');
      }
    }
    if (value > 255) return false;
    out.push_back(static_cast<std::uint8_t>(value));
    skip_space();
    if (i >= text_.size()) return false;
    if (text_[i] == ']') break;
    if (text_[i] != ',') return false;  // another digit, a fraction, an exponent: not plain
    ++i;
    skip_space();
  }
  if (out.size() < min) return false;
  pos_ = i + 1;
  return true;
}

JsonToken JsonScanner::scan_literal(std::string_view word, JsonToken token) {
  // substr() stops at the end of the text, so a cut-off "tru" simply compares unequal.
  if (text_.substr(pos_, word.size()) != word) return JsonToken::Error;
  pos_ += word.size();
  return token;
}

JsonToken JsonScanner::scan_string() {
  const std::size_t start = pos_;
  bool escaped = false;  // once set, the decoded text is in scratch_
  for (;;) {
    if (pos_ >= text_.size()) return JsonToken::Error;
    const char c = text_[pos_];
    if (c == '"') break;
    if (static_cast<unsigned char>(c) < 0x20) return JsonToken::Error;
    if (c == '\\') {
      // The first escape copies the plain text before it into scratch_; from then on each piece is
      // appended there. For ab\n that is "ab", then a line feed.
      if (!escaped) {
        escaped = true;
        scratch_.assign(text_.begin() + static_cast<std::ptrdiff_t>(start),
                        text_.begin() + static_cast<std::ptrdiff_t>(pos_));
      }
      ++pos_;
      if (!scan_escape()) return JsonToken::Error;
      continue;
    }
    const std::size_t n = utf8_sequence(text_.substr(pos_));
    if (n == 0) return JsonToken::Error;
    if (escaped) scratch_.insert(scratch_.end(), text_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                 text_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
  }
  string_ = escaped ? std::string_view(scratch_.data(), scratch_.size()) : text_.substr(start, pos_ - start);
  ++pos_;  // the closing quote
  return JsonToken::String;
}

bool JsonScanner::read_hex4(std::uint32_t& out) {
  // pos_ does not exceed the size here, so the subtraction cannot wrap.
  if (text_.size() - pos_ < 4) return false;
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_digit(text_[pos_++]);
    if (d < 0) return false;
    out = out * 16 + static_cast<std::uint32_t>(d);
  }
  return true;
}

bool JsonScanner::scan_escape() {
  if (pos_ >= text_.size()) return false;
  const char c = text_[pos_++];
  switch (c) {
    case '"': scratch_.push_back('"'); return true;
    case '\\': scratch_.push_back('\\'); return true;
    case '/': scratch_.push_back('/'); return true;
    case 'b': scratch_.push_back('\b'); return true;
    case 'f': scratch_.push_back('\f'); return true;
    case 'n': scratch_.push_back('\n'); return true;
    case 'r': scratch_.push_back('\r'); return true;
    case 't': scratch_.push_back('\t'); return true;
    case 'u': break;
    default: return false;
  }
  std::uint32_t cp = 0;
  if (!read_hex4(cp)) return false;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate needs a high one before it
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    std::uint32_t low = 0;
    if (text_.substr(pos_, 2) != "\\u") return false;
    pos_ += 2;
    if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(scratch_, cp);
  return true;
}

JsonToken JsonScanner::scan_number() {
  const std::size_t start = pos_;
  const auto digits = [&] {
    const std::size_t from = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    return pos_ > from;
  };
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  // A leading zero ends the integer part, so "01" gives 0 and the next call starts at the '1'.
  if (pos_ < text_.size() && text_[pos_] == '0') {
    ++pos_;
  } else if (!digits()) {
    return JsonToken::Error;
  }
  bool fraction = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (!digits()) return JsonToken::Error;
    fraction = true;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digits()) return JsonToken::Error;
    // An exponent alone also makes a double: "1e2" is the Float 100.
    fraction = true;
  }
  const std::string_view token = text_.substr(start, pos_ - start);
  const char* first = token.data();
  const char* last = first + token.size();
  // from_chars reports overflow instead of wrapping, and such a number falls through to the double
  // below: 18446744073709551616, one past the uint64 maximum, becomes a Float.
  if (!fraction) {
    if (negative) {
      auto [end, ec] = std::from_chars(first, last, integer_);
      if (ec == std::errc() && end == last) return JsonToken::Integer;
    } else {
      auto [end, ec] = std::from_chars(first, last, unsigned_);
      if (ec == std::errc() && end == last) return JsonToken::Unsigned;
    }
  }
  // strtod needs a terminated text; an integer too large for 64 bits is a
  // double too, and one that does not fit a double is refused.
  scratch_.assign(first, last);
  scratch_.push_back('\0');
  float_ = strtod_l(scratch_.data(), nullptr, c_numeric_locale());
  // "1e999" overflows to infinity and is an Error, while "1e-999" underflows to a finite value and
  // is accepted.
  return std::isfinite(float_) ? JsonToken::Float : JsonToken::Error;
}

}  // namespace ostrel::ipc

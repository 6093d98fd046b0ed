// The tokens of a JSON text (RFC 8259), for request texts that may carry a
// secret. Decoded strings and number texts are built in scratch space that is
// overwritten before it is released; a string without escapes is handed out
// as a view of the text itself.
//
// It accepts and refuses what nlohmann's lexer does: an optional UTF-8 byte
// order mark at the start, strings of valid UTF-8 with no raw control
// characters, \u escapes with surrogate pairs, and a NUL byte outside a
// string ends the input. Numbers are typed as nlohmann types them: a
// negative integer that fits in int64 is an integer, a non-negative one that
// fits in uint64 is unsigned, anything else is a double.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "src/ipc/wiping_allocator.h"

namespace ostrel::ipc {

enum class JsonToken {
  BeginArray,
  EndArray,
  BeginObject,
  EndObject,
  NameSeparator,   // :
  ValueSeparator,  // ,
  String,
  Integer,
  Unsigned,
  Float,
  True,
  False,
  Null,
  EndOfInput,
  Error,
};

class JsonScanner {
 public:
  explicit JsonScanner(std::string_view text) : text_(text) {}
  JsonScanner(const JsonScanner&) = delete;
  JsonScanner& operator=(const JsonScanner&) = delete;

  JsonToken next();

  // Just after a "[": reads a run of at least `min` numbers 0 to 255,
  // written plainly (no sign, fraction, exponent or leading zero) and ending
  // the array, into `out` and moves past its "]". Otherwise reads nothing
  // and answers false.
  bool byte_run(std::size_t min, std::vector<std::uint8_t>& out);

  // The value of the last token; a string view stays valid until next().
  std::string_view string() const { return string_; }
  std::int64_t integer() const { return integer_; }
  std::uint64_t unsigned_value() const { return unsigned_; }
  double float_value() const { return float_; }

 private:
  JsonToken scan_string();
  JsonToken scan_number();
  JsonToken scan_literal(std::string_view word, JsonToken token);
  bool scan_escape();  // after a backslash; appends to scratch_
  bool read_hex4(std::uint32_t& out);

  std::string_view text_;
  std::size_t pos_ = 0;
  bool started_ = false;
  std::vector<char, WipingAllocator<char>> scratch_;
  std::string_view string_;
  std::int64_t integer_ = 0;
  std::uint64_t unsigned_ = 0;
  double float_ = 0;
};

}  // namespace ostrel::ipc

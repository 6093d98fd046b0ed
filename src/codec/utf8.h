// UTF-8 helpers for text that comes from outside (file names, log files,
// environment values) and must be shown or stored as valid UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ostrel::codec {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when the first
// bytes are not one (overlong forms, surrogates and values past U+10FFFF are
// invalid). `s` must not be empty.
std::size_t utf8_sequence_length(std::string_view s);

// When utf8_sequence_length(s) is 0: how many bytes one U+FFFD replaces (the
// maximal prefix of a valid sequence that is cut short, else one byte).
std::size_t utf8_invalid_length(std::string_view s);

bool is_valid_utf8(std::string_view s);

// `s` with every invalid sequence replaced by U+FFFD: each maximal prefix of a
// valid sequence that is cut short, and each other invalid byte, gives one
// replacement character.
std::string to_utf8_lossy(std::string_view s);

// The longest start of `s` of at most `max_bytes` bytes that does not end
// inside a UTF-8 sequence (a cut never leaves half a character behind).
std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes);

// Whether the code point has the Unicode White_Space property (25 of them).
bool is_white_space(char32_t c);

// `s` without its leading and trailing White_Space code points. Bytes that are
// not valid UTF-8 count as text and stop the trimming.
std::string_view trim_white_space(std::string_view s);

// Where and why a byte sequence is not UTF-8 (for the readers' messages).
struct Utf8Error {
  std::size_t valid_up_to = 0;           // bytes before the bad sequence
  std::optional<std::size_t> error_len;  // length of the bad sequence; none when the input ends mid-sequence

  // "invalid utf-8 sequence of 1 bytes from index 3" or
  // "incomplete utf-8 byte sequence from index 3".
  std::string message() const;
};

// None when `bytes` is valid UTF-8, else where it stops being so.
std::optional<Utf8Error> check_utf8(std::string_view bytes);
inline std::optional<Utf8Error> check_utf8(std::span<const std::uint8_t> bytes) {
  return check_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace ostrel::codec

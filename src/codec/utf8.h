// UTF-8 helpers for text that comes from outside (file names, log files,
// environment values) and must be shown or stored as valid UTF-8.
#pragma once

#include <cstddef>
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

}  // namespace ostrel::codec

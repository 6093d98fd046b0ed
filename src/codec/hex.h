// Lowercase hexadecimal text of bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::codec {

std::string to_hex(std::span<const std::uint8_t> bytes);
// Accepts upper- and lowercase digits; none when the text is not an even run of hex digits.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

}  // namespace ostrel::codec

// base58btc (the Bitcoin alphabet), as used by peer id texts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::crypto {

std::string base58btc_encode(std::span<const std::uint8_t> bytes);
// None when the text holds a character outside the alphabet.
std::optional<std::vector<std::uint8_t>> base58btc_decode(std::string_view text);

}  // namespace ostrel::crypto

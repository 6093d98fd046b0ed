// Base64 with the standard alphabet (A-Z a-z 0-9 + /), padded and unpadded,
// and the salt text of the PHC string format.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/crypto/crypto_result.h"

namespace ostrel::crypto {

// With "=" padding to a multiple of four characters; no line breaks.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Padding required; none on any malformed text.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// Without padding (the PHC form: 16 bytes give 22 characters).
std::string base64_encode_unpadded(std::span<const std::uint8_t> bytes);
// Strict: no padding, no characters outside the alphabet, no length of the
// form 4n+1, unused trailing bits zero.
CryptoResult<std::vector<std::uint8_t>> base64_decode_unpadded(std::string_view text);

// Checks a PHC salt string: 4 to 64 characters, each of A-Z a-z 0-9 / + . -
CryptoResult<void> check_phc_salt(std::string_view salt);

}  // namespace ostrel::crypto

// Base58 with the bitcoin alphabet (base58btc), as peer ids use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "netstack/core/bytes.h"

namespace netstack {

std::string base58_encode(BytesView in);
// nullopt on a character outside the alphabet or input over `max_len` chars.
std::optional<Bytes> base58_decode(std::string_view in, std::size_t max_len = 256);

}  // namespace netstack

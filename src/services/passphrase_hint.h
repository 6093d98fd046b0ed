// Whether a passphrase hint gives the passphrase away.
#pragma once

#include <string_view>

namespace ostrel::services {

inline constexpr std::string_view kHintHoldsPassphrase = "The hint must not contain your passphrase";

// True when `hint` contains `passphrase`, ignoring letter case (ASCII) and
// white space in both. A passphrase that is only white space matches nothing.
bool hint_holds_passphrase(std::string_view hint, std::string_view passphrase);

}  // namespace ostrel::services

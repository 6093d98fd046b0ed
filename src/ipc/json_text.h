// JSON text for the page. Texts that reach the page must be valid UTF-8; a
// path or a log line may not be, so writing replaces invalid bytes with
// U+FFFD instead of failing.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ostrel::ipc {

// Compact JSON text; invalid UTF-8 inside strings becomes U+FFFD.
std::string to_json_text(const nlohmann::ordered_json& v);

// `bytes` with every maximal invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace ostrel::ipc

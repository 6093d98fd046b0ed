/*
 * Wraps environment lookup in a function object, backed by the real process or by a fixed map, and
 * adds strict readers for text and numbers. An unusable value comes back as nullopt, so callers
 * have one case to handle.
 */
#include "src/platform/environment.h"

#include <charconv>
#include <cstdlib>

#include "src/codec/utf8.h"

namespace ostrel::platform {

Environment process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    // Copied at once, since a later change to the environment may invalidate the pointer.
    return std::string(value);
  };
}

Environment fixed_environment(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

std::optional<std::string> env_text(const Environment& env, const std::string& name) {
  auto value = env(name);
  if (!value || value->empty() || !codec::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> whole_number(std::string_view text) {
  std::uint32_t n = 0;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, n);
  // The whole text must be used: "12x" stops at the x and is refused, and 4294967296 is out of
  // range.
  if (text.empty() || ec != std::errc{} || stop != end) return std::nullopt;
  return n;
}

}  // namespace ostrel::platform

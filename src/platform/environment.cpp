#include "src/platform/environment.h"

#include <cstdlib>

#include "src/codec/utf8.h"

namespace ostrel::platform {

Environment process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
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

}  // namespace ostrel::platform

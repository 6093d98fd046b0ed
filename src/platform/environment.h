// Reading the process environment through a function, so that start-up code
// can be tested with a made-up environment instead of the real one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::platform {

// The raw value of a variable, or nullopt when it is not set.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;

// The environment of this process.
Environment process_environment();
// A fixed environment (tests).
Environment fixed_environment(std::map<std::string, std::string> values);

// The value when the variable is set, is valid UTF-8 and is not empty.
std::optional<std::string> env_text(const Environment& env, const std::string& name);

// The whole decimal number a setting's text is (digits only, within 32 bits).
std::optional<std::uint32_t> whole_number(std::string_view text);

}  // namespace ostrel::platform

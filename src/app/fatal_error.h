// A failure that ends start-up: main prints the text on stderr and the
// program exits with status 1. The text is a fixed message, ": " and the
// error's diagnostic form ("Failed to create data directory: ...").
#pragma once

#include <stdexcept>
#include <string>

namespace ostrel::app {

class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& text) : std::runtime_error(text) {}
};

inline constexpr int kFatalExitStatus = 1;

}  // namespace ostrel::app

// Placeholder outputs until the logging set-up lands: warnings and errors go
// to stderr.
#include "src/logging/log.h"

#include <cstdio>

namespace ostrel::logging {

bool enabled(Level level, std::string_view) { return level <= Level::Warn; }

void write(Level level, std::string_view target, const char*, int, std::string message, Fields) {
  static constexpr const char* kNames[] = {"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  std::fprintf(stderr, "%s %.*s: %s\n", kNames[static_cast<int>(level)], static_cast<int>(target.size()),
               target.data(), message.c_str());
}

}  // namespace ostrel::logging

// Structured logging: every line has a level and a target (the module path of
// the code that wrote it, such as "ostrel_lib::db::connection").
//
//   OSTREL_INFO("ostrel_lib::db::connection", "Running migration {}", n);
//
// A line is filtered and formatted on the calling thread, then handed to the
// writer; logging never blocks on the disk.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace ostrel::logging {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Extra named fields written beside "message" in the line's "fields" object.
using Fields = std::vector<std::pair<std::string, std::string>>;

// Whether a line of this level and target passes the active filter.
bool enabled(Level level, std::string_view target);

// Hands one line to the installed outputs (or to stderr before init_logging).
void write(Level level, std::string_view target, const char* file, int line, std::string message,
           Fields fields = {});

}  // namespace ostrel::logging

#define OSTREL_LOG(level, target, ...)                                                     \
  do {                                                                                     \
    if (::ostrel::logging::enabled(level, target)) {                                       \
      ::ostrel::logging::write(level, target, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
    }                                                                                      \
  } while (0)

#define OSTREL_ERROR(target, ...) OSTREL_LOG(::ostrel::logging::Level::Error, target, __VA_ARGS__)
#define OSTREL_WARN(target, ...) OSTREL_LOG(::ostrel::logging::Level::Warn, target, __VA_ARGS__)
#define OSTREL_INFO(target, ...) OSTREL_LOG(::ostrel::logging::Level::Info, target, __VA_ARGS__)
#define OSTREL_DEBUG(target, ...) OSTREL_LOG(::ostrel::logging::Level::Debug, target, __VA_ARGS__)
#define OSTREL_TRACE(target, ...) OSTREL_LOG(::ostrel::logging::Level::Trace, target, __VA_ARGS__)

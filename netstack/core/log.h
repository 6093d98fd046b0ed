// netstack's own logging hook. The library writes a line through the sink
// installed here (nothing by default); the application plugs in its logger.
// Targets name the module, such as "netstack::noise".
//
//   netstack::set_log_sink([](LogLevel l, std::string_view target, std::string_view msg) {...});
//   NETSTACK_WARN("netstack::noise", "handshake failed: {}", ec.message());
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace netstack {

enum class LogLevel { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

using LogSink = std::function<void(LogLevel, std::string_view target, std::string_view message)>;

// Installs the sink (an empty function removes it). Thread-safe; the sink
// itself may be called from any thread that runs netstack code.
void set_log_sink(LogSink sink);
// Lines at a level above this are dropped before formatting (default: info).
void set_log_level(LogLevel max_level);
bool log_enabled(LogLevel level);
void log_line(LogLevel level, std::string_view target, std::string message);

}  // namespace netstack

#define NETSTACK_LOG(level, target, ...)                                  \
  do {                                                                    \
    if (::netstack::log_enabled(level)) {                                 \
      ::netstack::log_line(level, target, ::fmt::format(__VA_ARGS__));    \
    }                                                                     \
  } while (0)

#define NETSTACK_ERROR(target, ...) NETSTACK_LOG(::netstack::LogLevel::error, target, __VA_ARGS__)
#define NETSTACK_WARN(target, ...) NETSTACK_LOG(::netstack::LogLevel::warn, target, __VA_ARGS__)
#define NETSTACK_INFO(target, ...) NETSTACK_LOG(::netstack::LogLevel::info, target, __VA_ARGS__)
#define NETSTACK_DEBUG(target, ...) NETSTACK_LOG(::netstack::LogLevel::debug, target, __VA_ARGS__)
#define NETSTACK_TRACE(target, ...) NETSTACK_LOG(::netstack::LogLevel::trace, target, __VA_ARGS__)

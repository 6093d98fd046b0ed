// Structured logging: every line has a level and a target (the module path of
// the code that wrote it, such as "ostrel_lib::db::connection").
//
//   OSTREL_INFO("ostrel_lib::db::connection", "Running migration {}", n);
//
// A line is filtered and formatted on the calling thread, then handed to a
// bounded queue that one writer thread drains into the day's file; a full
// queue drops the line, so logging never blocks on the disk.
//
// Before init_logging is called (unit tests of other modules, early start-up)
// warnings and errors go to stderr and everything else is dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/system/result.hpp>
#include <fmt/format.h>

namespace ostrel::logging {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Extra named fields written beside "message" in the line's "fields" object.
using Fields = std::vector<std::pair<std::string, std::string>>;

// Whether a line of this level and target passes the active filter.
bool enabled(Level level, std::string_view target);

// Hands one line to the installed outputs (or to stderr before init_logging).
// `fields` are written after "message" in the line's "fields" object.
void write(Level level, std::string_view target, const char* file, int line, std::string message,
           Fields fields = {});

// Prefix of every log file name; the day's file is "ostrel.log.YYYY-MM-DD".
inline constexpr std::string_view kLogFilePrefix = "ostrel.log";
// Lines that may wait for the writer; further lines are dropped.
inline constexpr std::size_t kQueueCapacity = 128'000;
// Size at which a day's file stops growing; one last line says so.
inline constexpr std::uint64_t kMaxLogFileBytes = 64ull * 1024 * 1024;
// Environment variable holding filter directives that replace the default.
inline constexpr const char* kFilterEnvVar = "OSTREL_LOG";

struct LogConfig {
  std::optional<std::filesystem::path> log_dir;  // folder of the daily files
  std::uint64_t max_files = 5;                   // carried for the caller; init_logging ignores it
  bool console_output = false;                   // also write plain lines to stdout
  bool file_output = true;                       // write to the daily files in log_dir
  bool json_format = true;                       // file lines as JSON objects, else plain text
};

// Why logging could not be installed: the whole fatal text, such as
// "Failed to create log directory: Permission denied (os error 13)".
struct InitError {
  std::string text;
};

// Installs the process-wide logging: the filter from OSTREL_LOG or the default
// directives, the outputs the config asks for, and the writer thread, which
// lives until the process ends. Fails when the log folder or the day's file
// cannot be created, or when logging is already installed.
[[nodiscard]] boost::system::result<void, InitError> init_logging(const LogConfig& config);

// Waits until every line queued so far has been written and flushed. Used on
// the way out of the program so that the last lines are not lost.
void flush_logging();

[[noreturn]] void throw_exception_from_error(const InitError& e, const boost::source_location& loc);

}  // namespace ostrel::logging

#define OSTREL_LOG(level, target, ...)                                                         \
  do {                                                                                         \
    if (::ostrel::logging::enabled(level, target)) {                                           \
      ::ostrel::logging::write(level, target, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
    }                                                                                          \
  } while (0)

#define OSTREL_ERROR(target, ...) OSTREL_LOG(::ostrel::logging::Level::Error, target, __VA_ARGS__)
#define OSTREL_WARN(target, ...) OSTREL_LOG(::ostrel::logging::Level::Warn, target, __VA_ARGS__)
#define OSTREL_INFO(target, ...) OSTREL_LOG(::ostrel::logging::Level::Info, target, __VA_ARGS__)
#define OSTREL_DEBUG(target, ...) OSTREL_LOG(::ostrel::logging::Level::Debug, target, __VA_ARGS__)
#define OSTREL_TRACE(target, ...) OSTREL_LOG(::ostrel::logging::Level::Trace, target, __VA_ARGS__)

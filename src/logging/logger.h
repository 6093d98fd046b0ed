// The logging set-up behind the OSTREL_* macros: a filter and the outputs one
// LogConfig asks for. init_logging installs one for the whole process; tests
// build their own with a chosen clock.
#pragma once

#include <cstdint>
#include <memory>

#include "src/logging/log.h"
#include "src/logging/log_filter.h"
#include "src/logging/log_line.h"
#include "src/logging/log_queue.h"

namespace ostrel::logging {

class Logger {
 public:
  struct Options {
    Clock clock = [] { return std::chrono::system_clock::now(); };
    std::size_t queue_capacity = kQueueCapacity;
    bool colour = true;  // console colours (set from NO_COLOR by init_logging)
    std::uint64_t max_file_bytes = kMaxLogFileBytes;  // cap of a day's file
  };

  // Creates the log folder and opens the day's file when the config asks for
  // file output; fails with the fatal start-up text.
  static boost::system::result<std::unique_ptr<Logger>, InitError> create(const LogConfig& config, LogFilter filter,
                                                                          Options options);

  bool enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }
  // Formats the line here and queues it for the file; console lines are
  // written here too.
  void log(Level level, std::string_view target, const char* file, int line, std::string_view message,
           const Fields& fields);
  void flush();
  std::uint64_t dropped() const { return file_ ? file_->dropped() : 0; }

 private:
  Logger(LogFilter filter, Options options) : filter_(std::move(filter)), options_(std::move(options)) {}

  LogFilter filter_;
  Options options_;
  bool json_ = true;
  bool console_ = false;  // plain lines with file and line on stdout
  bool fallback_ = false;  // no output chosen: plain default lines on stdout
  std::unique_ptr<AsyncLineWriter> file_;
};

}  // namespace ostrel::logging

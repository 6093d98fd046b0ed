/*
 * Settles the outputs once from the config, then sends each line to them. create() returns either
 * a ready logger or the start-up error. log() stamps and formats on the calling thread, queues the
 * file text for the writer thread and writes stdout text directly; flush() pushes out both.
 */
#include "src/logging/logger.h"

#include <cstdio>
#include <cstdlib>

#include "src/app/app_error.h"

namespace ostrel::logging {
namespace {
constexpr std::string_view kLoggingTarget = "ostrel_lib::logging";
}

boost::system::result<std::unique_ptr<Logger>, InitError> Logger::create(const LogConfig& config, LogFilter filter,
                                                                         Options options) {
  // Options are copied, not moved, because the clock and the limits are read again below.
  std::unique_ptr<Logger> logger(new Logger(std::move(filter), options));
  const bool to_file = config.file_output && config.log_dir.has_value();
  logger->json_ = config.json_format;
  logger->console_ = config.console_output;
  // File output without a log folder counts as no file, so with the console off, lines still go to
  // stdout.
  logger->fallback_ = !config.console_output && !to_file;
  if (to_file) {
    std::error_code ec;
    std::filesystem::create_directories(*config.log_dir, ec);
    if (ec) return InitError{"Failed to create log directory: " + IoError::from(ec).message};
    // The callback captures by value because the cap moves into the file writer, which outlives
    // this call.
    SizeCap cap{options.max_file_bytes, [json = config.json_format, max = options.max_file_bytes](TimePoint now) {
                  const std::string message = fmt::format(
                      "The log file reached its size limit of {} bytes; later lines of this day are left out", max);
                  const LogEvent event{now, Level::Warn, kLoggingTarget, __FILE__, __LINE__, message, nullptr};
                  return json ? format_json_line(event) : format_plain_line(event, false, true);
                }};
    auto file = std::make_unique<DailyFileWriter>(*config.log_dir, options.clock, std::move(cap));
    if (const auto open_ec = file->open()) {
      return InitError{"Failed to open the log file: " + IoError::from(open_ec).message};
    }
    logger->file_ = std::make_unique<AsyncLineWriter>(std::move(file), options.queue_capacity);
  }
  return logger;
}

void Logger::log(Level level, std::string_view target, const char* file, int line, std::string_view message,
                 const Fields& fields) {
  const LogEvent event{options_.clock(), level, target, file, line, message, fields.empty() ? nullptr : &fields};
  if (file_) {
    // A full queue drops the line; the result is ignored here and the loss shows in dropped().
    file_->submit(json_ ? format_json_line(event) : format_plain_line(event, false, true));
  }
  if (console_ || fallback_) {
    const std::string text = format_plain_line(event, options_.colour, console_);
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
}

void Logger::flush() {
  if (file_) file_->flush();
  if (console_ || fallback_) std::fflush(stdout);
}

}  // namespace ostrel::logging

/*
 * Routes log lines to one process-wide Logger, or straight to stderr while none is installed.
 * init_logging builds the logger and publishes its pointer; enabled, write and flush_logging load
 * that pointer without taking a lock. The release store pairs with their acquire loads, so a
 * thread that sees the pointer also sees a fully built logger.
 */
#include "src/logging/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "src/logging/logger.h"

namespace ostrel::logging {
namespace {

// The process-wide logger; set once and never destroyed, so the writer
// thread lives until the process ends.
std::atomic<Logger*> g_logger{nullptr};
// Makes the test for an installed logger and the store one step, so two concurrent calls cannot
// both install.
std::mutex g_install_mutex;

}  // namespace

bool enabled(Level level, std::string_view target) {
  if (const Logger* logger = g_logger.load(std::memory_order_acquire)) return logger->enabled(level, target);
  return level <= Level::Warn;
}

void write(Level level, std::string_view target, const char* file, int line, std::string message, Fields fields) {
  if (Logger* logger = g_logger.load(std::memory_order_acquire)) {
    logger->log(level, target, file, line, message, fields);
    return;
  }
  // Repeats the test in enabled, because write can also be called without the macros.
  if (level > Level::Warn) return;
  const LogEvent event{std::chrono::system_clock::now(), level, target, file, line, message,
                       fields.empty() ? nullptr : &fields};
  const std::string text = format_plain_line(event, false, true);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

boost::system::result<void, InitError> init_logging(const LogConfig& config) {
  std::lock_guard lock(g_install_mutex);
  if (g_logger.load() != nullptr) return InitError{"Logging is already installed"};
  const char* no_color = std::getenv("NO_COLOR");
  Logger::Options options;
  options.colour = no_color == nullptr || *no_color == '\0';
  auto logger = Logger::create(config, LogFilter::from_env_value(std::getenv(kFilterEnvVar)), options);
  if (!logger) return logger.error();
  g_logger.store(logger->release(), std::memory_order_release);
  return {};
}

void flush_logging() {
  if (Logger* logger = g_logger.load(std::memory_order_acquire)) logger->flush();
}

// Boost.System calls this when value() is used on a failed result.
void throw_exception_from_error(const InitError& e, const boost::source_location&) {
  throw std::runtime_error(e.text);
}

}  // namespace ostrel::logging

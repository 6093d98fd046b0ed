/*
 * One process-wide sink and level serve every thread: log_enabled reads two atomics without
 * locking, so skipped lines stay cheap, and log_line takes the mutex just long enough to copy the
 * sink pointer.
 */
#include "netstack/core/log.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace netstack {
namespace {

std::mutex sink_mutex;
std::shared_ptr<const LogSink> current_sink;
std::atomic<int> max_level{static_cast<int>(LogLevel::info)};
std::atomic<bool> has_sink{false};

}  // namespace

void set_log_sink(LogSink sink) {
  std::lock_guard lock(sink_mutex);
  has_sink = static_cast<bool>(sink);
  current_sink = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
}

void set_log_level(LogLevel level) { max_level = static_cast<int>(level); }

bool log_enabled(LogLevel level) {
  return has_sink.load(std::memory_order_relaxed) &&
         static_cast<int>(level) <= max_level.load(std::memory_order_relaxed);
}

void log_line(LogLevel level, std::string_view target, std::string message) {
  std::shared_ptr<const LogSink> sink;
  {
    std::lock_guard lock(sink_mutex);
    sink = current_sink;
  }
  // Runs outside the lock, so a sink may log or install another sink; the local shared_ptr keeps
  // this one alive meanwhile.
  if (sink) (*sink)(level, target, message);
}

}  // namespace netstack

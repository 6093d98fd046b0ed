// The cost of one log line on the thread that logs: filtering, formatting the
// JSON line and queueing it, against formatting the bare message alone, and
// the cost of a line the filter drops.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "src/logging/logger.h"

namespace {

using namespace ostrel::logging;

std::unique_ptr<Logger> make_logger(const std::filesystem::path& dir) {
  LogConfig config;
  config.log_dir = dir;
  auto logger = Logger::create(config, LogFilter::default_filter(), {});
  return logger ? std::move(*logger) : nullptr;
}

std::filesystem::path temp_dir() {
  // mkdtemp overwrites the six X's in place and creates the directory, so the pattern has to be a
  // writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

// The baseline: formats the same text as the queued and JSON benchmarks, with the counter changing
// it on each pass.
void BM_FormatMessageOnly(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    std::string message = fmt::format("Received message {} from peer {}", ++i, "12D3KooWExamplePeer");
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BM_FormatMessageOnly);

void BM_LogLineQueued(benchmark::State& state) {
  const auto dir = temp_dir();
  auto logger = make_logger(dir);
  int i = 0;
  for (auto _ : state) {
    const std::string_view target = "ostrel_lib::services::messaging_service";
    // The filter is asked before the message is formatted, so a rejected line would cost no
    // formatting.
    if (logger->enabled(Level::Info, target)) {
      logger->log(Level::Info, target, __FILE__, __LINE__,
                  fmt::format("Received message {} from peer {}", ++i, "12D3KooWExamplePeer"), {});
    }
  }
  // Flushing comes after the loop and so stays out of the measured time. The drop count is read
  // while the logger still exists, and the logger is destroyed before its folder is removed.
  logger->flush();
  state.counters["dropped"] = static_cast<double>(logger->dropped());
  logger.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LogLineQueued);

// Times the JSON line without a logger or queue; reading the clock and formatting the message are
// part of each iteration.
void BM_FormatJsonLine(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    const std::string message = fmt::format("Received message {} from peer {}", ++i, "12D3KooWExamplePeer");
    const LogEvent event{std::chrono::system_clock::now(), Level::Info, "ostrel_lib::services::messaging_service",
                         __FILE__, __LINE__, message, nullptr};
    benchmark::DoNotOptimize(format_json_line(event));
  }
}
BENCHMARK(BM_FormatJsonLine);

// Asks the filter directly, with no message built. This is the cost of a dropped line only as long
// as the default filter rejects Debug for this target.
void BM_LogLineFilteredOut(benchmark::State& state) {
  const LogFilter filter = LogFilter::default_filter();
  for (auto _ : state) {
    benchmark::DoNotOptimize(filter.enabled(Level::Debug, "ostrel_lib::db::connection"));
  }
}
BENCHMARK(BM_LogLineFilteredOut);

}  // namespace

BENCHMARK_MAIN();

// The program's network service from its start to its first listen address,
// in-process, beside js-libp2p's createLibp2p to its first listen address in
// its own process (bench/network_bench_js_node.mjs), in the same run: both
// sides are timed where they run, without the page bridge that
// bench/network_bench.mjs crosses. Each start derives the identity key from
// its secret (as start_network does), builds the swarm and its behaviours,
// runs the service until the first listening_on event comes out of its event
// channel, then shuts it down.
//
//   build/bench/bench_network_startup
// STARTS (default 60) starts on each side; medians compared.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "src/p2p/network.h"
#include "src/p2p/swarm.h"

namespace {

namespace asio = boost::asio;
using namespace ostrel;

int starts() {
  const char* s = std::getenv("STARTS");
  return s != nullptr && std::atoi(s) > 0 ? std::atoi(s) : 60;
}

double median(std::vector<double> xs) {
  if (xs.empty()) return 0;
  std::sort(xs.begin(), xs.end());
  const std::size_t n = xs.size();
  return n % 2 != 0 ? xs[n / 2] : (xs[n / 2 - 1] + xs[n / 2]) / 2;
}

std::vector<double> g_ours, g_js;

// One start: seconds from the secret to the first listen address event.
double one_start(asio::io_context& io, const std::vector<std::uint8_t>& secret) {
  auto strand = asio::make_strand(io);
  std::promise<double> listened;
  std::promise<void> ended;
  asio::post(strand, [&] {
    const auto t0 = std::chrono::steady_clock::now();
    auto key = p2p::keypair_from_secret(secret).value();
    auto parts = p2p::NetworkService::create(strand, p2p::NetworkConfig{}, nullptr, key).value();
    asio::co_spawn(
        strand,
        [](p2p::EventReceiver rx, p2p::NetworkHandle handle, std::chrono::steady_clock::time_point t0,
           std::promise<double>& listened) -> asio::awaitable<void> {
          bool first = true;
          while (auto e = co_await rx.receive()) {
            if (first && std::holds_alternative<p2p::events::ListeningOn>(*e)) {
              first = false;
              listened.set_value(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
              (void)co_await handle.shutdown();
            }
          }
        }(std::move(parts.events), parts.handle, t0, listened),
        asio::detached);
    asio::co_spawn(strand, p2p::NetworkService::run(std::move(parts.service)),
                   [&ended](std::exception_ptr) { ended.set_value(); });
  });
  const double seconds = listened.get_future().get();
  ended.get_future().get();
  return seconds;
}

void BM_ours(benchmark::State& state) {
  asio::io_context io{1};
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::vector<std::uint8_t> secret(32);
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i * 7 + 1);
  one_start(io, secret);  // warms the process, as the js side's first start does not count either
  for (auto _ : state) {
    const double s = one_start(io, secret);
    g_ours.push_back(s);
    state.SetIterationTime(s);
  }
  work.reset();
  io.stop();
  runner.join();
}

// The js side's start times, from the script that network_bench.mjs drives.
void BM_js(benchmark::State& state) {
  const char* env = std::getenv("OSTREL_SOURCE_DIR");
  const std::filesystem::path top =
      env ? std::filesystem::path(env) : std::filesystem::path(__FILE__).parent_path().parent_path();
  const std::string cmd = "cd '" + (top / "tests/interop").string() + "' && printf '%s\\n' '{\"cmd\":\"startup\",\"runs\":" +
                          std::to_string(starts() + 1) + "}' '{\"cmd\":\"stop\"}' | ./node_modules/.bin/node '" +
                          (top / "bench/network_bench_js_node.mjs").string() + "' 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  std::vector<double> seconds;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t end = out.find('\n', at);
    auto line = nlohmann::json::parse(out.substr(at, end == std::string::npos ? end : end - at), nullptr, false);
    if (line.is_object() && line.contains("seconds")) seconds = line["seconds"].get<std::vector<double>>();
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (seconds.size() < 2) {
    state.SkipWithError("js side did not run (set OSTREL_SOURCE_DIR, run scripts/setup.sh)");
    return;
  }
  seconds.erase(seconds.begin());  // its first start loads the modules
  g_js = seconds;
  std::size_t i = 0;
  for (auto _ : state) state.SetIterationTime(seconds[i++ % seconds.size()]);
}

}  // namespace

BENCHMARK(BM_ours)->Name("ours/start_to_first_listen")->Unit(benchmark::kMillisecond)->Iterations(starts())->UseManualTime();
BENCHMARK(BM_js)->Name("js/start_to_first_listen")->Unit(benchmark::kMillisecond)->Iterations(starts())->UseManualTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double ours = median(g_ours) * 1000, js = median(g_js) * 1000;
  std::printf("\n%-44s %8s %8s %8s   %s\n", "in-process, median of starts", "ours ms", "js ms", "ours/js", "goal");
  const double ratio = js > 0 ? ours / js : 0;
  std::printf("%-44s %8.2f %8.2f %8.2f   at most 0.3: %s\n", "start to first listen address", ours, js, ratio,
              js <= 0 ? "no js figure" : ratio <= 0.3 ? "met" : "NOT MET");
  return 0;
}

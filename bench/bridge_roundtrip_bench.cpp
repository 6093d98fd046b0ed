// Round trip of a trivial command over the headless bridge (POST /ipc/ping on
// a kept-alive loopback connection) beside a plain HTTP echo answered by the
// same server, in one run. Reports median and p99 of 10,000 calls each and
// their ratios (command / echo).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "bench/bridge_bench_server.h"

namespace {

namespace asio = boost::asio;
using namespace ostrel::ipc;

constexpr int kCalls = 10000;
// The bridge with one trivial asynchronous command: reads one argument and
// answers it.
struct Server : ostrel::bench::BridgeBenchServer {
  Server() : BridgeBenchServer(1 << 20) {
    table.add_async("ping", ErrorForm::Object, [](Call& call) -> asio::awaitable<CommandResult> {
      auto v = call.arg<std::string>("value");
      if (!v) co_return v.error();
      co_return Json(*v);
    });
    start();
  }
};

// A kept-alive connection posting one fixed body to one target.
struct Client {
  ostrel::bench::BridgeBenchClient client;
  std::string target;
  Client(std::uint16_t port, std::string t) : client(port), target(std::move(t)) {}
  std::chrono::nanoseconds call() { return client.call(target, R"({"value":"hello"})").first; }
};

double percentile_us(std::vector<std::chrono::nanoseconds> v, double p) {
  std::sort(v.begin(), v.end());
  auto idx = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return static_cast<double>(v[idx].count()) / 1000.0;
}

void BM_bridge_roundtrip_vs_echo(benchmark::State& state) {
  Server server;
  Client command(server.http.port(), "/ipc/ping");
  Client echo(server.http.port(), "/echo");
  for (int i = 0; i < 200; ++i) {  // warm up both paths
    command.call();
    echo.call();
  }
  std::vector<std::chrono::nanoseconds> cmd_times, echo_times;
  for (auto _ : state) {
    cmd_times.clear();
    echo_times.clear();
    // Interleaved, so both see the same machine load.
    for (int i = 0; i < kCalls; ++i) {
      cmd_times.push_back(command.call());
      echo_times.push_back(echo.call());
    }
  }
  const double cmd_median = percentile_us(cmd_times, 0.5), cmd_p99 = percentile_us(cmd_times, 0.99);
  const double echo_median = percentile_us(echo_times, 0.5), echo_p99 = percentile_us(echo_times, 0.99);
  state.counters["cmd_median_us"] = cmd_median;
  state.counters["cmd_p99_us"] = cmd_p99;
  state.counters["echo_median_us"] = echo_median;
  state.counters["echo_p99_us"] = echo_p99;
  state.counters["ratio_median"] = cmd_median / echo_median;
  state.counters["ratio_p99"] = cmd_p99 / echo_p99;
}
BENCHMARK(BM_bridge_roundtrip_vs_echo)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

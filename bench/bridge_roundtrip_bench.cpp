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
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "src/ipc/http_bridge.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace ostrel::ipc;

constexpr int kCalls = 10000;
const unsigned char kIndex[] = "<!doctype html>";

struct Server {
  asio::io_context ioc{4};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{ioc.get_executor()};
  AssetTable assets{{Asset{"/index.html", {kIndex, sizeof kIndex - 1}}}};
  AppState state;
  EventHub events;
  AppHandle app{state, events};
  CommandTable table, facility_table;
  Dispatcher commands{table, app, ioc.get_executor()};
  Dispatcher facilities{facility_table, app, ioc.get_executor()};
  Bridge bridge{commands, facilities, InterfacePermissionSet::standard()};
  HttpBridge http{ioc, bridge, assets, HttpBridgeOptions{0, "bench-token", 1 << 20, true}};
  std::vector<std::thread> threads;

  Server() {
    // A trivial asynchronous command: reads one argument and answers it.
    table.add_async("ping", ErrorForm::Object, [](Call& call) -> asio::awaitable<CommandResult> {
      auto v = call.arg<std::string>("value");
      if (!v) co_return v.error();
      co_return Json(*v);
    });
    http.start().value();
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  ~Server() {
    http.stop();
    work.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
  }
};

struct Client {
  asio::io_context ioc;
  tcp::socket sock{ioc};
  beast::flat_buffer buf;
  http::request<http::string_body> req;

  Client(std::uint16_t port, const std::string& target) {
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    sock.set_option(tcp::no_delay(true));
    req = {http::verb::post, target, 11};
    req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
    req.set(http::field::authorization, "Bearer bench-token");
    req.set(http::field::content_type, "application/json");
    req.body() = R"({"value":"hello"})";
    req.prepare_payload();
  }
  // One round trip; returns its duration.
  std::chrono::nanoseconds call() {
    auto t0 = std::chrono::steady_clock::now();
    http::write(sock, req);
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    auto t1 = std::chrono::steady_clock::now();
    if (res.result() != http::status::ok) throw std::runtime_error("unexpected status");
    return t1 - t0;
  }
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

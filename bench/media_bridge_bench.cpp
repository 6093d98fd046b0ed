// store_media_bytes and get_media_url of a 10 MiB file over the headless
// bridge (POST /ipc/... on a kept-alive loopback connection, a real media
// store in a temporary folder) beside a plain echo of a body of the same
// JSON size answered by the same server, in one run, interleaved.
//
//   store   {"data":[...10 MiB of bytes...],"mimeType":"image/png"}, a new
//           file each call (its first bytes count the calls)
//   url     {"hash":"..."} answered by the file's data URL; the echo's body
//           is as long as that answer
//
// Reports the median of each and the ratios (command / echo); the goal is
// at most 1.5.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "bench/bridge_bench_server.h"
#include "src/commands/media/media_commands.h"
#include "src/ipc/request_json.h"
#include "src/services/media_service.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace ostrel::ipc;

constexpr std::size_t kFileBytes = 10 * 1024 * 1024;
constexpr int kCalls = 8;
// The bridge with the media commands, on a media folder of its own.
struct Server : ostrel::bench::BridgeBenchServer {
  fs::path dir = fs::temp_directory_path() / fmt::format("ostrel-media-bench-{}", ::getpid());

  Server() : BridgeBenchServer(128 * 1024 * 1024) {
    fs::create_directories(dir);
    state.manage(ostrel::services::MediaService::create(dir, nullptr).value(), {"mediaService"});
    ostrel::commands::register_media_commands(table);
    start();
  }
  ~Server() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

using Client = ostrel::bench::BridgeBenchClient;

std::string store_body(const std::vector<std::uint8_t>& bytes) {
  std::string out = R"({"data":[)";
  out.reserve(bytes.size() * 4 + 64);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    fmt::format_to(std::back_inserter(out), "{}", bytes[i]);
  }
  out += R"(],"mimeType":"image/png"})";
  return out;
}

double median_ms(std::vector<std::chrono::nanoseconds> v) {
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[v.size() / 2].count()) / 1e6;
}

void BM_media_bridge_vs_echo(benchmark::State& state) {
  Server server;
  Client client(server.http.port());
  std::mt19937_64 random(20);
  std::vector<std::uint8_t> bytes(kFileBytes);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());

  std::vector<std::chrono::nanoseconds> store, store_echo, url, url_echo, parse;
  std::size_t url_bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < kCalls + 1; ++i) {
      // A new file each call, of the same size and JSON length as the last.
      bytes[0] = static_cast<std::uint8_t>(100 + i);
      std::string body = store_body(bytes);
      const auto p0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(parse_bounded_json(body));
      const auto parsed_in = std::chrono::steady_clock::now() - p0;
      auto [stored_in, hash_json] = client.call("/ipc/store_media_bytes", body);
      auto [echoed_in, echoed] = client.call("/echo", std::move(body));
      auto [url_in, url_json] = client.call("/ipc/get_media_url", R"({"hash":)" + hash_json + "}");
      url_bytes = url_json.size();
      auto [url_echo_in, url_echoed] = client.call("/echo", std::move(url_json));
      if (i == 0) continue;  // warm-up
      store.push_back(stored_in);
      parse.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(parsed_in));
      store_echo.push_back(echoed_in);
      url.push_back(url_in);
      url_echo.push_back(url_echo_in);
    }
  }
  state.counters["store_ms"] = median_ms(store);
  state.counters["store_parse_ms"] = median_ms(parse);  // the body's JSON alone, in-process
  state.counters["store_echo_ms"] = median_ms(store_echo);
  state.counters["store_ratio"] = median_ms(store) / median_ms(store_echo);
  state.counters["url_ms"] = median_ms(url);
  state.counters["url_echo_ms"] = median_ms(url_echo);
  state.counters["url_ratio"] = median_ms(url) / median_ms(url_echo);
  state.counters["url_answer_bytes"] = static_cast<double>(url_bytes);
}
BENCHMARK(BM_media_bridge_vs_echo)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

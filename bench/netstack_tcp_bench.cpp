// TCP + Noise + yamux between two of our nodes beside two js-libp2p nodes
// (@libp2p/tcp, @chainsafe/libp2p-noise, @chainsafe/libp2p-yamux) and beside
// OpenSSL's single-core ChaCha20-Poly1305 rate, in one run, on loopback:
//
//   cipher/chacha20-poly1305   encrypting 65519-byte Noise frames on one core
//   tcp/bulk       the same transfer as ours/bulk over a bare TCP socket: what
//                  loopback TCP alone costs here, the ceiling for any stack.
//                  With the cipher's rate it gives the one-core limit of an
//                  encrypted stream: 1 / (1 / cipher + 1 / bare TCP).
//   ours/bulk      one stream carrying 64 MiB in 64 KiB writes, from the first
//                  write until the receiver has read everything and closed;
//                  cpu_rate: the bytes over the CPU time of the busier node,
//                  which machine load disturbs less than the wall-clock rate.
//   ours/connect   a fresh dial until the connection is up (TCP, Noise,
//                  yamux and the multistream negotiations), then closed.
//   ours/rtt       a 1 KiB request and its 1 KiB echo on one open stream.
//   js/*           the same, measured by tests/interop/netstack_tcp_bench.mjs
//                  (one run each, reported as manual time; skipped when Node
//                  is not there).
//
// Each of our nodes has its own io_context on its own thread, pinned to a
// core of its own; each js node runs in its own process, pinned the same way
// (with taskset). Unpinned, a busy machine's scheduler tends to put both ends
// of a loopback connection on one core, where they take turns;
// OSTREL_BENCH_PIN=0 leaves placement to the OS for both. A table of ratios
// follows the benchmark output.
#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <map>

#include "bench/netstack_bench_common.h"

namespace {

using namespace netstack;
using namespace netstack::bench;
using BenchClock = std::chrono::steady_clock;

constexpr std::size_t kBulk = 64 * 1024 * 1024;
constexpr std::size_t kWrite = 64 * 1024;
constexpr int kConnects = 200;
constexpr int kRounds = 2000;

// Figures for the closing table: bytes per second or seconds.
std::map<std::string, double> g_figures;

BENCHMARK(chacha20_poly1305_frames)->Name("cipher/chacha20-poly1305")->MinTime(0.5);

void BM_tcp_bulk(benchmark::State& state) {
  using asio::ip::tcp;
  TcpNode listener{node_cores().first};
  TcpNode dialer{node_cores().second};
  tcp::acceptor acceptor(listener.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto endpoint = acceptor.local_endpoint();
  double seconds = 0;
  for (auto _ : state) {
    // The listener drains one connection and closes it.
    asio::co_spawn(listener.io, [&]() -> awaitable<void> {
      auto [ec, socket] = co_await acceptor.async_accept(use_nothrow);
      if (ec) co_return;
      std::vector<std::uint8_t> buf(256 * 1024);
      for (;;) {
        auto [rec, n] = co_await socket.async_read_some(asio::buffer(buf), use_nothrow);
        if (rec) break;
      }
    }, asio::detached);
    const auto start = BenchClock::now();
    const bool ok = dialer.run([&]() -> awaitable<bool> {
      tcp::socket socket(dialer.io);
      if (auto [ec] = co_await socket.async_connect(endpoint, use_nothrow); ec) co_return false;
      socket.set_option(tcp::no_delay(true));
      const Bytes chunk(kWrite, 0x5a);
      for (std::size_t sent = 0; sent < kBulk; sent += chunk.size()) {
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(chunk), use_nothrow);
        if (ec) co_return false;
      }
      socket.shutdown(tcp::socket::shutdown_send);
      std::uint8_t buf[64];
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), use_nothrow);
      co_return ec == asio::error::eof;
    }());
    seconds += std::chrono::duration<double>(BenchClock::now() - start).count();
    if (!ok) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBulk));
  g_figures["tcp/bulk"] = static_cast<double>(state.iterations() * kBulk) / seconds;
  listener.run([&]() -> awaitable<int> {
    acceptor.close();
    co_return 0;
  }());
}
BENCHMARK(BM_tcp_bulk)->Name("tcp/bulk")->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();

void BM_ours_bulk(benchmark::State& state) {
  TcpPair p;
  double seconds = 0, sender_cpu = 0, receiver_cpu = 0;
  for (auto _ : state) {
    StreamPtr s = p.dialer.open(p.id, "/bulk/1");
    if (!s) {
      state.SkipWithError("open failed");
      return;
    }
    const auto start = BenchClock::now();
    const double sender_start = p.dialer.cpu_seconds(), receiver_start = p.listener.cpu_seconds();
    const bool ok = p.dialer.run([&]() -> awaitable<bool> {
      const Bytes chunk(kWrite, 0x5a);
      for (std::size_t sent = 0; sent < kBulk; sent += chunk.size()) {
        if (!co_await s->write(chunk)) co_return false;
      }
      co_await s->close_write();
      std::uint8_t buf[64];
      auto end = co_await s->read_some(buf);
      s.reset();
      co_return !end && end.error() == asio::error::eof;
    }());
    seconds += std::chrono::duration<double>(BenchClock::now() - start).count();
    sender_cpu += p.dialer.cpu_seconds() - sender_start;
    receiver_cpu += p.listener.cpu_seconds() - receiver_start;
    if (!ok) state.SkipWithError("bulk transfer failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBulk));
  const double bytes = static_cast<double>(state.iterations() * kBulk);
  g_figures["ours/bulk"] = bytes / seconds;
  g_figures["ours/bulk_cpu"] = bytes / std::max(sender_cpu, receiver_cpu);
  state.counters["cpu_rate"] = benchmark::Counter(g_figures["ours/bulk_cpu"], benchmark::Counter::kDefaults,
                                                  benchmark::Counter::kIs1024);
}
BENCHMARK(BM_ours_bulk)->Name("ours/bulk")->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();

void BM_ours_connect(benchmark::State& state) {
  TcpNode listener{node_cores().first};
  TcpNode dialer{node_cores().second};
  const Multiaddr addr = listener.listen();
  // One warm-up dial.
  dialer.run([&]() -> awaitable<int> {
    if (auto id = co_await dialer.connect(addr)) dialer.swarm.close_connection(*id);
    co_return 0;
  }());
  double total = 0;
  for (auto _ : state) {
    const double seconds = dialer.run([&]() -> awaitable<double> {
      double sum = 0;
      for (int i = 0; i < kConnects; ++i) {
        const auto start = BenchClock::now();
        auto id = co_await dialer.connect(addr);
        sum += std::chrono::duration<double>(BenchClock::now() - start).count();
        if (!id) co_return -1;
        dialer.swarm.close_connection(*id);
      }
      co_return sum / kConnects;
    }());
    if (seconds < 0) {
      state.SkipWithError("dial failed");
      return;
    }
    state.SetIterationTime(seconds);
    total += seconds;
  }
  g_figures["ours/connect"] = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ours_connect)->Name("ours/connect")->Unit(benchmark::kMicrosecond)->Iterations(3)->UseManualTime();

void BM_ours_rtt(benchmark::State& state) {
  TcpPair p;
  StreamPtr s = p.dialer.open(p.id, "/echo/1");
  if (!s) {
    state.SkipWithError("open failed");
    return;
  }
  auto rounds = [&](int n) {
    return p.dialer.run([&, n]() -> awaitable<bool> {
      std::vector<std::uint8_t> req(1024, 1), resp(1024);
      for (int i = 0; i < n; ++i) {
        if (!co_await s->write(req) || !co_await read_exact(*s, resp)) co_return false;
      }
      co_return true;
    }());
  };
  rounds(100);  // warm-up
  double total = 0;
  for (auto _ : state) {
    const auto start = BenchClock::now();
    if (!rounds(kRounds)) {
      state.SkipWithError("echo failed");
      return;
    }
    const double seconds = std::chrono::duration<double>(BenchClock::now() - start).count() / kRounds;
    state.SetIterationTime(seconds);
    total += seconds;
  }
  p.dialer.run([&]() -> awaitable<int> {
    co_await s->close();
    s.reset();
    co_return 0;
  }());
  g_figures["ours/rtt"] = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ours_rtt)->Name("ours/rtt")->Unit(benchmark::kMicrosecond)->Iterations(3)->UseManualTime();

// The js figures, measured once per run.
const nlohmann::json& js_figures() {
  static const nlohmann::json figures = [] {
    // Each js node pinned to one of the cores our nodes use.
    const auto [serve_core, dial_core] = node_cores();
    const std::string pin =
        serve_core < 0 ? "" : "SERVE_CPU=" + std::to_string(serve_core) + " taskset -c " + std::to_string(dial_core) + " ";
    return run_js_bench("netstack_tcp_bench.mjs", pin);
  }();
  return figures;
}

// Reports one js figure as manual time; false when the js side did not run.
bool js_figure(benchmark::State& state, const char* field, double& value) {
  return bench::js_figure(state, js_figures(), field, value);
}

void BM_js_bulk(benchmark::State& state) {
  double rate = 0;
  if (!js_figure(state, "bulk_bytes_per_second", rate)) return;
  for (auto _ : state) state.SetIterationTime(static_cast<double>(kBulk) / rate);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBulk));
  g_figures["js/bulk"] = rate;
  if (js_figures().contains("bulk_cpu_bytes_per_second")) {
    g_figures["js/bulk_cpu"] = js_figures()["bulk_cpu_bytes_per_second"].get<double>();
    state.counters["cpu_rate"] = benchmark::Counter(g_figures["js/bulk_cpu"], benchmark::Counter::kDefaults,
                                                    benchmark::Counter::kIs1024);
  }
}
BENCHMARK(BM_js_bulk)->Name("js/bulk")->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

void BM_js_connect(benchmark::State& state) {
  double seconds = 0;
  if (!js_figure(state, "connect_seconds", seconds)) return;
  for (auto _ : state) state.SetIterationTime(seconds);
  g_figures["js/connect"] = seconds;
}
BENCHMARK(BM_js_connect)->Name("js/connect")->Unit(benchmark::kMicrosecond)->Iterations(1)->UseManualTime();

void BM_js_rtt(benchmark::State& state) {
  double seconds = 0;
  if (!js_figure(state, "rtt_seconds", seconds)) return;
  for (auto _ : state) state.SetIterationTime(seconds);
  g_figures["js/rtt"] = seconds;
}
BENCHMARK(BM_js_rtt)->Name("js/rtt")->Unit(benchmark::kMicrosecond)->Iterations(1)->UseManualTime();

void print_table() {
  auto get = [](const char* k) {
    auto it = g_figures.find(k);
    return it == g_figures.end() ? 0.0 : it->second;
  };
  auto ratio = [](double a, double b) { return b > 0 && a > 0 ? a / b : 0.0; };
  const double cipher = get("cipher");
  std::printf("\n%-22s %12s %12s %12s   %s\n", "measure", "ours", "js", "cipher", "ratios");
  auto bulk = [&](const char* name, const char* ours, const char* js) {
    std::printf("%-22s %12.1f %12.1f %12.1f   ours/js %.2fx (goal >= 3), ours/cipher %.0f%% (goal >= 50%%)\n", name,
                get(ours) / 1e6, get(js) / 1e6, cipher / 1e6, ratio(get(ours), get(js)), 100 * ratio(get(ours), cipher));
  };
  bulk("bulk MB/s (wall)", "ours/bulk", "js/bulk");
  bulk("bulk MB/s (busier CPU)", "ours/bulk_cpu", "js/bulk_cpu");
  std::printf("%-22s %12.1f %12s %12s   ours/tcp %.0f%% (wall)\n", "bare TCP MB/s (wall)", get("tcp/bulk") / 1e6, "", "",
              100 * ratio(get("ours/bulk"), get("tcp/bulk")));
  // One core that encrypts every byte and sends it over bare TCP: the
  // cipher's time per byte plus bare TCP's.
  const double limit = cipher > 0 && get("tcp/bulk") > 0 ? 1 / (1 / cipher + 1 / get("tcp/bulk")) : 0;
  std::printf("%-22s %12.1f %12s %12s   ours/limit %.2fx wall, %.2fx busier CPU (goal >= 0.9)\n",
              "cipher+TCP limit MB/s", limit / 1e6, "", "", ratio(get("ours/bulk"), limit),
              ratio(get("ours/bulk_cpu"), limit));
  std::printf("%-22s %12.1f %12.1f %12s   ours/js %.2f (goal <= 0.5)\n", "connect us", get("ours/connect") * 1e6,
              get("js/connect") * 1e6, "", ratio(get("ours/connect"), get("js/connect")));
  std::printf("%-22s %12.1f %12.1f %12s   ours/js %.2f\n", "1 KiB round trip us", get("ours/rtt") * 1e6,
              get("js/rtt") * 1e6, "", ratio(get("ours/rtt"), get("js/rtt")));
}

// Takes the cipher's rate from its report.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.benchmark_name().rfind("cipher/", 0) == 0 && !r.error_occurred) {
        auto it = r.counters.find("bytes_per_second");
        if (it != r.counters.end()) g_figures["cipher"] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  TableReporter reporter;
  return netstack::bench::run_then_print(argc, argv, print_table, &reporter);
}

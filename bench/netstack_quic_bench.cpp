// QUIC between two of our nodes beside our TCP + Noise + yamux and beside two
// js-libp2p nodes with @chainsafe/libp2p-quic, in the same run, on loopback:
//
//   ours/bulk      one stream carrying 64 MiB in 64 KiB writes; from the
//                  first write until the receiver has read everything and
//                  closed its side. cpu_rate: the bytes over the CPU time of
//                  the busier node, which machine load disturbs less.
//   tcp/bulk       the same over our TCP + Noise + yamux (the goal: QUIC at
//                  least half of it).
//   ours/connect   a fresh dial until the handshake is done (then closed).
//   js/bulk, js/connect   the same, measured by
//                  tests/interop/netstack_quic_bench.mjs (one run, reported
//                  as manual time; skipped when Node is not there).
//
// Each of our nodes runs on its own thread, pinned to a core of its own
// (OSTREL_BENCH_PIN=0 leaves placement to the OS), as the js transport's QUIC
// stack runs on threads of its own. A table of ratios follows the output.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>

#include "bench/netstack_bench_common.h"
#include "netstack/transport/quic/quic_transport.h"

namespace {

using namespace netstack;
using namespace netstack::bench;
using BenchClock = std::chrono::steady_clock;
constexpr std::size_t kBulk = 64 * 1024 * 1024;
constexpr std::size_t kWrite = 64 * 1024;

// Figures for the closing table: bytes per second or seconds.
std::map<std::string, double> g_figures;

// One node on its own thread.
struct Node : IoThread {
  IdentityKey key = IdentityKey::generate();
  std::unique_ptr<quic::QuicTransport> transport = quic::QuicTransport::make(io.get_executor(), key).value();

  explicit Node(int core) { start(core); }
  ~Node() {
    // Objects made on this thread are dropped on it.
    on_thread([this] {
      transport.reset();
      return 0;
    });
    stop();
  }
};

awaitable<void> drain_and_close(StreamPtr s) {
  std::vector<std::uint8_t> buf(256 * 1024);
  while (co_await s->read_some(buf)) {
  }
  co_await s->close();
}

// The receiving node: takes connections and drains every stream.
struct Sink {
  Node node{node_cores().first};
  ListenerPtr listener;
  Multiaddr address;

  Sink() {
    address = node.run([this]() -> awaitable<Multiaddr> {
      listener = node.transport->listen(Multiaddr::from_string("/ip4/127.0.0.1/udp/0/quic-v1").value()).value();
      asio::co_spawn(node.io, accept_loop(), asio::detached);
      co_return listener->local_address().with_peer_id(PeerId::from_public_key(node.key.public_key()));
    }());
  }
  ~Sink() {
    node.run([this]() -> awaitable<int> {
      listener->close();
      co_return 0;
    }());
  }
  awaitable<void> accept_loop() {
    for (;;) {
      auto c = co_await listener->accept();
      if (!c) co_return;
      std::shared_ptr<MuxedConnection> conn = std::move(*c);
      asio::co_spawn(node.io, [conn]() -> awaitable<void> {
        for (;;) {
          auto s = co_await conn->accept_stream();
          if (!s) co_return;
          asio::co_spawn(conn->get_executor(), drain_and_close(std::move(*s)), asio::detached);
        }
      }, asio::detached);
    }
  }
};

// Runs `transfer` (on the sender's thread) once per iteration and records
// the rate under `name`: wall clock, and the CPU time of the busier node.
void measure_bulk(benchmark::State& state, const std::string& name, IoThread& sender, IoThread& receiver,
                  const std::function<awaitable<bool>()>& transfer) {
  double seconds = 0, sender_cpu = 0, receiver_cpu = 0;
  for (auto _ : state) {
    const auto start = BenchClock::now();
    const double sender_start = sender.cpu_seconds(), receiver_start = receiver.cpu_seconds();
    const bool ok = sender.run(transfer());
    seconds += std::chrono::duration<double>(BenchClock::now() - start).count();
    sender_cpu += sender.cpu_seconds() - sender_start;
    receiver_cpu += receiver.cpu_seconds() - receiver_start;
    if (!ok) state.SkipWithError("bulk transfer failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBulk));
  const double bytes = static_cast<double>(state.iterations() * kBulk);
  g_figures[name] = bytes / seconds;
  g_figures[name + "_cpu"] = bytes / std::max(sender_cpu, receiver_cpu);
  state.counters["cpu_rate"] = benchmark::Counter(g_figures[name + "_cpu"], benchmark::Counter::kDefaults,
                                                  benchmark::Counter::kIs1024);
}

// Writes kBulk bytes, ends the write side and waits for the peer's end.
awaitable<bool> send_bulk(Stream& s) {
  const Bytes chunk(kWrite, 0x5a);
  for (std::size_t sent = 0; sent < kBulk; sent += chunk.size()) {
    if (!co_await s.write(chunk)) co_return false;
  }
  co_await s.close_write();
  std::uint8_t buf[64];
  auto end = co_await s.read_some(buf);
  co_return !end && end.error() == asio::error::eof;
}

void BM_ours_bulk(benchmark::State& state) {
  Sink sink;
  Node sender{node_cores().second};
  auto conn = sender.run([&]() -> awaitable<std::shared_ptr<MuxedConnection>> {
    co_return std::shared_ptr<MuxedConnection>((co_await sender.transport->dial(sink.address)).value());
  }());
  measure_bulk(state, "ours/bulk", sender, sink.node, [&]() -> awaitable<bool> {
    auto s = co_await conn->open_stream();
    co_return s && co_await send_bulk(**s);
  });
  sender.run([&]() -> awaitable<int> {
    co_await conn->close();
    conn.reset();
    co_return 0;
  }());
}
BENCHMARK(BM_ours_bulk)->Name("ours/bulk")->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();

void BM_tcp_bulk(benchmark::State& state) {
  TcpPair p;
  measure_bulk(state, "tcp/bulk", p.dialer, p.listener, [&]() -> awaitable<bool> {
    std::vector<std::string> protocols{"/bulk/1"};
    auto s = co_await p.dialer.swarm.open_stream(p.id, protocols);
    co_return s && co_await send_bulk(**s);
  });
}
BENCHMARK(BM_tcp_bulk)->Name("tcp/bulk")->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();

void BM_ours_connect(benchmark::State& state) {
  Sink sink;
  Node dialer{node_cores().second};
  for (auto _ : state) {
    const bool ok = dialer.run([&]() -> awaitable<bool> {
      auto c = co_await dialer.transport->dial(sink.address);
      if (!c) co_return false;
      co_await (*c)->close();
      co_return true;
    }());
    if (!ok) state.SkipWithError("dial failed");
  }
}
BENCHMARK(BM_ours_connect)->Name("ours/connect")->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

// The js figures, measured once per run.
const nlohmann::json& js_figures() {
  static const nlohmann::json figures = run_js_bench("netstack_quic_bench.mjs");
  return figures;
}

void BM_js_bulk(benchmark::State& state) {
  double rate = 0;
  if (!js_figure(state, js_figures(), "bulk_bytes_per_second", rate)) return;
  g_figures["js/bulk"] = rate;
  const double seconds = static_cast<double>(kBulk) / rate;
  for (auto _ : state) state.SetIterationTime(seconds);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBulk));
}
BENCHMARK(BM_js_bulk)->Name("js/bulk")->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

void BM_js_connect(benchmark::State& state) {
  double seconds = 0;
  if (!js_figure(state, js_figures(), "connect_seconds", seconds)) return;
  for (auto _ : state) state.SetIterationTime(seconds);
}
BENCHMARK(BM_js_connect)->Name("js/connect")->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

void print_table() {
  auto get = [](const std::string& k) {
    auto it = g_figures.find(k);
    return it == g_figures.end() ? 0.0 : it->second;
  };
  auto ratio = [](double a, double b) { return b > 0 && a > 0 ? a / b : 0.0; };
  std::printf("\n%-24s %12s %12s %12s   %s\n", "bulk MB/s", "QUIC", "TCP", "js QUIC", "ratios");
  std::printf("%-24s %12.1f %12.1f %12.1f   QUIC/TCP %.2fx (goal >= 0.5), QUIC/js %.1fx\n", "wall clock",
              get("ours/bulk") / 1e6, get("tcp/bulk") / 1e6, get("js/bulk") / 1e6,
              ratio(get("ours/bulk"), get("tcp/bulk")), ratio(get("ours/bulk"), get("js/bulk")));
  std::printf("%-24s %12.1f %12.1f %12s   QUIC/TCP %.2fx\n", "over busier node's CPU", get("ours/bulk_cpu") / 1e6,
              get("tcp/bulk_cpu") / 1e6, "", ratio(get("ours/bulk_cpu"), get("tcp/bulk_cpu")));
}

}  // namespace

int main(int argc, char** argv) { return netstack::bench::run_then_print(argc, argv, print_table); }

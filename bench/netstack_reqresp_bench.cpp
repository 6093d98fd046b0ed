// Request-response round trips on one connection (TCP, Noise, yamux; one
// stream per request, 32-byte request echoed back; RR_PAYLOAD=<bytes> sets
// another size), between two of our
// nodes beside two js-libp2p nodes, in the same run, on loopback:
//
//   ours/in_flight:1, ours/in_flight:64   requests kept in flight at once,
//                 each node on its own thread
//   ours_one_thread/in_flight:1, :64      the same with both nodes on one
//                 thread, as the two js nodes share one event loop
//   js/in_flight:1, js/in_flight:64       the same, measured by
//                 tests/interop/netstack_reqresp_bench.mjs (one run,
//                 reported as manual time; skipped when Node is not there)
//
// Compare the items_per_second (round trips per second) of ours/* and js/*;
// a closing table gives ours/js beside its goal (at least 15x with one in
// flight, 50x with 64).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "bench/netstack_bench_common.h"
#include "netstack/muxer/yamux/yamux_connection.h"
#include "netstack/protocols/request_response/request_response_behaviour.h"
#include "netstack/swarm/swarm.h"
#include "netstack/transport/tcp/tcp_transport.h"

namespace {

using namespace netstack;
using namespace netstack::bench;
namespace rr = netstack::request_response;
constexpr std::size_t kRoundTrips = 20000;
constexpr std::size_t kJsRoundTrips = 5000;  // js is slower; its rate is what counts
// The request size: 32 bytes, or RR_PAYLOAD when set.
std::size_t payload_size() {
  static const std::size_t size = [] {
    const char* text = std::getenv("RR_PAYLOAD");
    return text != nullptr ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : std::size_t{32};
  }();
  return size;
}

// Round trips per second: "ours/1", "js/64", ...
std::map<std::string, double> g_rates;

rr::Config bench_config() {
  rr::Config c;
  c.protocol = "/bench/rr/1.0.0";
  return c;
}

struct Node {
  IoThread& thread;
  asio::io_context& io = thread.io;
  IdentityKey key = IdentityKey::generate();
  rr::Behaviour behaviour{bench_config()};
  Swarm swarm{io.get_executor(), key};

  // Client side of a batch.
  PeerId target = PeerId::random();
  std::size_t remaining = 0, pending = 0, failed = 0;
  std::promise<std::size_t>* finished = nullptr;

  // `t` runs already; what is built here is its own until pump() starts.
  explicit Node(IoThread& t) : thread(t) {
    swarm.add_transport(std::make_unique<tcp::TcpTransport>(
        io.get_executor(), std::make_shared<const UpgradeConfig>(noise_yamux_upgrade(key))));
    swarm.add_behaviour(behaviour);
    asio::co_spawn(io, pump(), asio::detached);
  }
  ~Node() {
    thread.run([this]() -> awaitable<int> {
      co_await swarm.shutdown();
      co_return 0;
    }());
  }

  awaitable<void> pump() {
    for (;;) {
      co_await swarm.next_event();
      while (auto e = behaviour.poll()) {
        if (auto* r = std::get_if<rr::RequestReceived>(&*e)) {
          behaviour.send_response(std::move(r->channel), std::move(r->request));
        } else if (std::holds_alternative<rr::ResponseReceived>(*e) || std::holds_alternative<rr::OutboundFailure>(*e)) {
          if (std::holds_alternative<rr::OutboundFailure>(*e)) ++failed;
          --pending;
          if (remaining > 0) {
            --remaining;
            ++pending;
            behaviour.send_request(target, Bytes(payload_size(), 0x42));
          } else if (pending == 0 && finished != nullptr) {
            finished->set_value(failed);
            finished = nullptr;
          }
        }
      }
    }
  }

  // Runs `total` round trips with `in_flight` at once; returns the failures.
  std::size_t batch(std::size_t total, std::size_t in_flight) {
    std::promise<std::size_t> done;
    asio::post(io, [&] {
      finished = &done;
      failed = 0;
      remaining = total;
      for (std::size_t i = 0; i < in_flight && remaining > 0; ++i) {
        --remaining;
        ++pending;
        behaviour.send_request(target, Bytes(payload_size(), 0x42));
      }
    });
    return done.get_future().get();
  }
};

// Each node on its own thread (threads == 2) or both on one.
void BM_ours(benchmark::State& state, int threads) {
  const auto in_flight = static_cast<std::size_t>(state.range(0));
  IoThread first, second;
  first.start();
  if (threads == 2) second.start();
  Node server(first), client(threads == 2 ? second : first);
  const Multiaddr addr = server.thread.on_thread([&] {
    server.swarm.listen_on(Multiaddr::from_string("/ip4/127.0.0.1/tcp/0").value()).value();
    return server.swarm.listen_addresses().front().with_peer_id(server.swarm.local_peer_id());
  });
  client.target = server.swarm.local_peer_id();
  client.thread.on_thread([&] { return client.swarm.dial(addr).has_value(); });
  if (client.batch(100, 1) != 0) state.SkipWithError("warm-up failed");  // connects too
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (client.batch(kRoundTrips, in_flight) != 0) state.SkipWithError("round trips failed");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kRoundTrips));
  g_rates[(threads == 2 ? "ours/" : "ours_one_thread/") + std::to_string(in_flight)] =
      static_cast<double>(state.iterations() * kRoundTrips) / seconds;
}
BENCHMARK_CAPTURE(BM_ours, two_threads, 2)
    ->Name("ours/in_flight")
    ->Arg(1)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ours, one_thread, 1)
    ->Name("ours_one_thread/in_flight")
    ->Arg(1)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The js figures, measured once per run.
const nlohmann::json& js_figures() {
  static const nlohmann::json figures =
      run_js_bench("netstack_reqresp_bench.mjs", "ROUND_TRIPS=" + std::to_string(kJsRoundTrips) + " ");
  return figures;
}

void BM_js(benchmark::State& state) {
  double seconds = 0;
  if (!js_figure(state, js_figures(), "seconds_" + std::to_string(state.range(0)), seconds)) return;
  for (auto _ : state) state.SetIterationTime(seconds);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kJsRoundTrips));
  g_rates["js/" + std::to_string(state.range(0))] = static_cast<double>(kJsRoundTrips) / seconds;
}
BENCHMARK(BM_js)->Name("js/in_flight")->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

void print_table() {
  std::printf("\n%-12s %-12s %14s %14s %9s   %s\n", "ours on", "in flight", "ours rt/s", "js rt/s", "ours/js",
              "goal");
  for (const auto& [label, key] : {std::pair{"2 threads", "ours/"}, std::pair{"1 thread", "ours_one_thread/"}}) {
    for (const auto& [n, goal] : {std::pair{1, 15.0}, std::pair{64, 50.0}}) {
      const double ours = g_rates[key + std::to_string(n)], js = g_rates["js/" + std::to_string(n)];
      const double ratio = js > 0 ? ours / js : 0;
      std::printf("%-12s %-12d %14.0f %14.0f %8.1fx   at least %.0fx: %s\n", label, n, ours, js, ratio, goal,
                  js <= 0 ? "no js figure" : ratio >= goal ? "met" : "NOT MET");
    }
  }
}

}  // namespace

int main(int argc, char** argv) { return netstack::bench::run_then_print(argc, argv, print_table); }

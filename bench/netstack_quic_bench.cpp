// QUIC between two of our nodes beside two js-libp2p nodes with
// @chainsafe/libp2p-quic, in the same run, on loopback:
//
//   ours/bulk      one stream carrying 64 MiB; from the first write until the
//                  receiver has read everything and closed its side.
//   ours/connect   a fresh dial until the handshake is done (then closed).
//   js/bulk, js/connect   the same, measured by
//                  tests/interop/netstack_quic_bench.mjs (one run, reported
//                  as manual time; skipped when Node is not there).
//
// Compare ours/* with js/* (bytes_per_second for bulk, time for connect).
// Each of our nodes runs on its own thread, as the js transport's QUIC stack
// runs on threads of its own.
#include <benchmark/benchmark.h>

#include "bench/netstack_bench_common.h"
#include "netstack/transport/quic/quic_transport.h"

namespace {

using namespace netstack;
using namespace netstack::bench;
constexpr std::size_t kBulk = 64 * 1024 * 1024;

// One node on its own thread.
struct Node : IoThread {
  IdentityKey key = IdentityKey::generate();
  std::unique_ptr<quic::QuicTransport> transport = quic::QuicTransport::make(io.get_executor(), key).value();

  Node() { start(); }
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
  Node node;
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

void BM_ours_bulk(benchmark::State& state) {
  Sink sink;
  Node sender;
  auto conn = sender.run([&]() -> awaitable<std::shared_ptr<MuxedConnection>> {
    co_return std::shared_ptr<MuxedConnection>((co_await sender.transport->dial(sink.address)).value());
  }());
  for (auto _ : state) {
    const bool ok = sender.run([&]() -> awaitable<bool> {
      auto s = co_await conn->open_stream();
      if (!s) co_return false;
      const Bytes chunk(64 * 1024, 0x5a);
      for (std::size_t sent = 0; sent < kBulk; sent += chunk.size()) {
        if (!co_await (*s)->write(chunk)) co_return false;
      }
      co_await (*s)->close_write();
      std::uint8_t buf[64];
      auto end = co_await (*s)->read_some(buf);
      co_return !end && end.error() == asio::error::eof;
    }());
    if (!ok) state.SkipWithError("bulk transfer failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBulk));
  sender.run([&]() -> awaitable<int> {
    co_await conn->close();
    conn.reset();
    co_return 0;
  }());
}
BENCHMARK(BM_ours_bulk)->Name("ours/bulk")->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_ours_connect(benchmark::State& state) {
  Sink sink;
  Node dialer;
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

}  // namespace
BENCHMARK_MAIN();

// Our TCP + Noise + yamux stack on loopback: single-stream bulk throughput
// beside OpenSSL's single-core ChaCha20-Poly1305 rate, connection set-up
// time, and a 1 KiB request/response round trip. Both nodes run in this
// process on one thread, so the bulk figure includes both ends' work.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "bench/netstack_bench_common.h"
#include "netstack/transport/tcp/tcp_transport.h"

using namespace netstack;

namespace {

// Joins two swarms over loopback TCP inside one io_context and times what passes between them. The
// benchmarks hand coroutines to run, which steps the context by hand, so dialler, listener and
// benchmark body take turns on one thread. b must be listening before its address is read, and
// connect must finish before a stream can be opened. The bulk and round-trip cases do that set-up
// once, outside the timed loop, while the set-up case repeats it in each iteration.
struct Pair {
  // Declared first so that it is built before the swarms that take its executor and destroyed
  // after them.
  asio::io_context io{1};
  IdentityKey ka = IdentityKey::generate(), kb = IdentityKey::generate();
  bench::BulkEchoServer sink;
  Swarm a{io.get_executor(), ka}, b{io.get_executor(), kb};
  Multiaddr addr;
  Pair() {
    a.add_transport(std::make_unique<tcp::TcpTransport>(io.get_executor(), std::make_shared<const UpgradeConfig>(noise_yamux_upgrade(ka))));
    b.add_transport(std::make_unique<tcp::TcpTransport>(io.get_executor(), std::make_shared<const UpgradeConfig>(noise_yamux_upgrade(kb))));
    b.add_behaviour(sink);
    (void)b.listen_on(*Multiaddr::from_string("/ip4/127.0.0.1/tcp/0"));
    // Port 0 lets the system choose a free port, so the real address can be read back only after
    // listening. The peer id is added so that the dial names the node it expects.
    addr = b.listen_addresses().front().with_peer_id(b.local_peer_id());
  }
  template <class F>
  void run(F f) {
    bool done = false;
    // The coroutine refers to f and done in this frame, which is sound because run returns only
    // once done is set.
    asio::co_spawn(io, [&]() -> awaitable<void> { co_await f(); done = true; }, asio::detached);
    while (!done) io.run_one();
  }
  awaitable<ConnectionId> connect() {
    (void)a.dial(addr);
    // Events of other kinds are taken off the queue and dropped, so leftovers from an earlier
    // round do not end the wait.
    for (;;) {
      auto e = co_await a.next_event();
      if (auto* c = std::get_if<ConnectionEstablished>(&e)) co_return c->connection.id;
    }
  }
  ~Pair() {
    run([&]() -> awaitable<void> { co_await a.shutdown(); co_await b.shutdown(); });
  }
};

BENCHMARK(bench::chacha20_poly1305_frames)->Name("BM_ChaCha20Poly1305");

void BM_BulkNoiseYamux(benchmark::State& state) {
  Pair p;
  StreamPtr s;
  p.run([&]() -> awaitable<void> {
    auto id = co_await p.connect();
    const std::vector<std::string> protocols{"/bulk/1"};
    auto r = co_await p.a.open_stream(id, protocols);
    s = std::move(*r);
  });
  std::vector<std::uint8_t> chunk(1 << 20, 7);
  for (auto _ : state) {
    p.run([&]() -> awaitable<void> { co_await s->write(chunk); });
  }
  // Each iteration writes one chunk of 1 << 20 bytes, which is 1 MiB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
  p.run([&]() -> awaitable<void> { co_await s->close(); });
  s.reset();
}
BENCHMARK(BM_BulkNoiseYamux)->UseRealTime();

void BM_ConnectionSetup(benchmark::State& state) {
  Pair p;
  for (auto _ : state) {
    p.run([&]() -> awaitable<void> {
      auto id = co_await p.connect();
      // Closing within the round keeps connections from piling up over the iterations.
      p.a.close_connection(id);
    });
  }
}
BENCHMARK(BM_ConnectionSetup)->UseRealTime();

void BM_RequestResponse1KiB(benchmark::State& state) {
  Pair p;
  StreamPtr s;
  p.run([&]() -> awaitable<void> {
    auto id = co_await p.connect();
    const std::vector<std::string> protocols{"/echo/1"};
    auto r = co_await p.a.open_stream(id, protocols);
    s = std::move(*r);
  });
  std::vector<std::uint8_t> req(1024, 1), resp(1024);
  for (auto _ : state) {
    p.run([&]() -> awaitable<void> {
      co_await s->write(req);
      // The echo may arrive in pieces, so the round ends only when all 1024 bytes are back.
      co_await read_exact(*s, resp);
    });
  }
  p.run([&]() -> awaitable<void> { co_await s->close(); });
  s.reset();
}
BENCHMARK(BM_RequestResponse1KiB)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

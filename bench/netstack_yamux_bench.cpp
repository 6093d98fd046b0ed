// yamux throughput, each case beside a baseline measured in the same run:
//
//   session/<payload>     two sessions joined in memory: one writes, the
//                         other reads, window updates flow back (no I/O).
//   copy/<payload>        the same bytes moved by a plain copy into a buffer
//                         and out again: the floor any muxer pays.
//   connection/<streams>  yamux connections over an in-memory pipe, moving
//                         8 MiB split across that many streams.
//   pipe                  the same 8 MiB over the bare pipe, no yamux.
//
// Compare session with copy and connection with pipe (bytes_per_second);
// frames/s counts data frames on the wire.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "netstack/core/memory_stream.h"
#include "netstack/muxer/yamux/yamux_connection.h"
#include "netstack/muxer/yamux/yamux_session.h"

namespace {

using namespace netstack;
using namespace netstack::yamux;

// Measures yamux at two levels, each with a baseline that moves the same number of bytes without
// it. At the session level move_output carries each side's pending output to the other by hand, so
// no event loop is involved. At the connection level, coroutines on one io_context send and drain
// streams over a memory pipe. The bare pipe case uses the same send_and_close and drain, so what
// differs between the two is the muxer and its stream handling.
void move_output(Session& from, Session& to, std::vector<std::byte>& wire, TimePoint now) {
  from.take_output(wire);
  if (!wire.empty()) to.receive(wire, now);
}

void BM_session(benchmark::State& state) {
  const auto payload = static_cast<std::size_t>(state.range(0));
  const std::vector<std::byte> data(payload, std::byte{0x5a});
  std::vector<std::byte> wire;
  std::vector<std::byte> sink(64 * 1024);
  // Never advanced, so neither session sees time pass during the run.
  TimePoint now{};
  Session client(yamux::Role::client, {});
  Session server(yamux::Role::server, {});
  const StreamId id = *client.open_stream(now);
  // The server can accept the stream only after the client's opening output has reached it, and
  // its own output goes back before timing starts.
  move_output(client, server, wire, now);
  server.accept_stream(now);
  move_output(server, client, wire, now);
  std::int64_t frames = 0;

  for (auto _ : state) {
    std::size_t sent = 0;
    while (sent < payload) {
      // A write may take less than it is offered. sent grows by what was taken, and the rest is
      // offered again on the next turn.
      auto n = client.write(id, std::span(data).subspan(sent), now);
      sent += *n;
      // Rounds up to whole 16 KiB frames: a write of 20000 bytes gives 36383 / 16384, so 2 frames.
      frames += static_cast<std::int64_t>((*n + 16 * 1024 - 1) / (16 * 1024));
      move_output(client, server, wire, now);
      while (*server.read(id, sink, now) > 0) {
      }
      // Reading the stream empty lets the server grant more window. Without carrying that back,
      // the client would run out of credit and stop making progress.
      move_output(server, client, wire, now);
    }
    benchmark::DoNotOptimize(sink.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload));
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_session)->Name("session")->Arg(16 * 1024)->Arg(1024 * 1024);

void BM_copy(benchmark::State& state) {
  const auto payload = static_cast<std::size_t>(state.range(0));
  const std::vector<std::byte> data(payload, std::byte{0x5a});
  std::vector<std::byte> wire(payload);
  std::vector<std::byte> sink(payload);
  for (auto _ : state) {
    std::memcpy(wire.data(), data.data(), payload);
    // Makes the compiler treat the first copy as seen by others, so it cannot skip wire and copy
    // straight from data to sink.
    benchmark::ClobberMemory();
    std::memcpy(sink.data(), wire.data(), payload);
    benchmark::DoNotOptimize(sink.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload));
}
BENCHMARK(BM_copy)->Name("copy")->Arg(16 * 1024)->Arg(1024 * 1024);

constexpr std::size_t kTransfer = 8 * 1024 * 1024;

// Presents a bare pipe end as an already secured connection without any handshake. Both ends use
// one key, so the same peer id is passed for both peers.
SecuredConnection secured(StreamPtr s, netstack::Role role, const IdentityKey& key) {
  const auto peer = PeerId::from_public_key(key.public_key());
  return SecuredConnection{std::move(s), peer, peer, key.public_key(), Multiaddr(), Multiaddr(), role};
}

// Owns the stream and keeps chunk in the coroutine frame, so the bytes stay valid across each
// wait. The last write is cut to fit: 100000 bytes go out as 65536 and then 34464. A failed write
// ends it without a close.
awaitable<void> send_and_close(StreamPtr s, std::size_t bytes) {
  const Bytes chunk(64 * 1024, 0x5a);
  for (std::size_t done = 0; done < bytes; done += chunk.size()) {
    auto w = co_await s->write(BytesView(chunk).first(std::min(chunk.size(), bytes - done)));
    if (!w) co_return;
  }
  co_await s->close();
}

// Adds to a total shared by all the streams of a round, which needs no lock because one thread
// runs the context. It stops at the first failed read, which is also how the end of a stream must
// show, since a read of zero bytes would just loop.
awaitable<void> drain(StreamPtr s, std::size_t& total) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await s->read_some(buf);
    if (!n) co_return;
    total += *n;
  }
}

void BM_connection(benchmark::State& state) {
  const auto streams = static_cast<std::size_t>(state.range(0));
  const auto key = IdentityKey::generate();
  asio::io_context io;
  auto [a, b] = make_memory_pipe(io.get_executor(), 256 * 1024);
  // Both connections are made once and serve every iteration; only the streams are new each time.
  auto dialer = make_connection(secured(std::move(a), netstack::Role::dialer, key));
  auto listener = make_connection(secured(std::move(b), netstack::Role::listener, key));

  for (auto _ : state) {
    std::size_t received = 0;
    asio::co_spawn(io, [&]() -> awaitable<void> {
      for (std::size_t i = 0; i < streams; ++i) {
        auto in = co_await listener->accept_stream();
        if (in) asio::co_spawn(io, drain(std::move(*in), received), asio::detached);
      }
    }, asio::detached);
    asio::co_spawn(io, [&]() -> awaitable<void> {
      for (std::size_t i = 0; i < streams; ++i) {
        auto out = co_await dialer->open_stream();
        // The division must leave no remainder, because the round waits for exactly kTransfer
        // bytes. With 128 streams each sends 65536 bytes, a single chunk; 3 streams would fall 2
        // bytes short and the wait would not end.
        if (out) asio::co_spawn(io, send_and_close(std::move(*out), kTransfer / streams), asio::detached);
      }
    }, asio::detached);
    while (received < kTransfer) io.run_one();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kTransfer));
  // Worked out from the size, not counted: 8 MiB in frames of 16 KiB is 512 per iteration.
  state.counters["frames/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(kTransfer / (16 * 1024)), benchmark::Counter::kIsRate);
  // The connections go first, then the context runs for up to 20 ms so that coroutines still
  // waiting on them can finish.
  dialer.reset();
  listener.reset();
  io.run_for(std::chrono::milliseconds(20));
}
BENCHMARK(BM_connection)->Name("connection")->Arg(1)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond);

void BM_pipe(benchmark::State& state) {
  asio::io_context io;
  for (auto _ : state) {
    auto [a, b] = make_memory_pipe(io.get_executor(), 256 * 1024);
    std::size_t received = 0;
    asio::co_spawn(io, drain(std::move(b), received), asio::detached);
    asio::co_spawn(io, send_and_close(std::move(a), kTransfer), asio::detached);
    // A context that has run out of work stays stopped, and without this the next run would return
    // at once.
    io.restart();
    io.run();
    // run returns only when both coroutines have ended, so the total is final here.
    if (received != kTransfer) state.SkipWithError("pipe lost bytes");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kTransfer));
}
BENCHMARK(BM_pipe)->Name("pipe")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

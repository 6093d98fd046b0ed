// What the netstack benchmarks share: the serving behaviour of the TCP
// benchmarks, the cipher rate they are set beside, a node's io_context on a
// thread of its own, a node of one request-response behaviour, and the
// figures of the js side measured by a script of tests/interop.
#pragma once

#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <thread>
#include <time.h>

#include "netstack/core/io_polling.h"
#include "netstack/protocols/request_response/request_response_behaviour.h"
#include "netstack/swarm/swarm.h"
#include "netstack/transport/tcp/tcp_transport.h"

namespace netstack::bench {

// Drains "/bulk/1" streams, echoes "/echo/1" streams.
struct BulkEchoServer final : Behaviour {
  std::vector<std::string> inbound_protocols() const override { return {"/bulk/1", "/echo/1"}; }
  bool keeps_connection_alive() const override { return true; }
  void on_inbound_stream(const ConnectionInfo&, StreamPtr s) override { swarm()->spawn(serve(std::move(s)), "bench"); }
  static awaitable<void> serve(StreamPtr s) {
    const bool reply = s->protocol() == "/echo/1";
    std::vector<std::uint8_t> buf(256 * 1024);
    for (;;) {
      auto n = co_await s->read_some(buf);
      if (!n) break;
      if (reply && !co_await s->write(BytesView(buf.data(), *n))) break;
    }
    co_await s->close();
  }
};

// OpenSSL's ChaCha20-Poly1305 over 65519-byte Noise frames on one core.
inline void chacha20_poly1305_frames(benchmark::State& state) {
  std::vector<std::uint8_t> key(32, 1), iv(12, 2), in(65519), out(65519 + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), iv.data());
  for (auto _ : state) {
    int len = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data());
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + in.size());
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

// An io_context run by a thread of its own once start() is called. A node
// derives from it, builds what runs on `io`, then calls start(); its
// destructor tears that down on the thread and calls stop() before its
// members go.
class IoThread {
 public:
  asio::io_context io{1};

  // Polls for I/O as the program's network thread does.
  IoThread() { poll_io_between_batches(io); }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;
  ~IoThread() { stop(); }

  // Runs `io` on a new thread, pinned to `core` unless it is negative.
  void start(int core = -1) {
    thread_ = std::thread([this] { io.run(); });
    if (core < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    pthread_setaffinity_np(thread_.native_handle(), sizeof set, &set);
  }

  // Lets `io` stop and joins the thread; again, it does nothing.
  void stop() {
    work_.reset();
    io.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Runs `task` on the thread and waits for its result.
  template <class T>
  T run(awaitable<T> task) {
    std::promise<T> result;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      if (e) {
        result.set_exception(e);
      } else {
        result.set_value(std::move(value));
      }
    });
    return result.get_future().get();
  }

  // Calls `f` on the thread and waits for what it returns.
  template <class F>
  auto on_thread(F f) {
    std::promise<decltype(f())> result;
    asio::post(io, [&] { result.set_value(f()); });
    return result.get_future().get();
  }

  // CPU time the thread has used so far.
  double cpu_seconds() {
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(thread_.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_{io.get_executor()};
  std::thread thread_;
};

// Runs tests/interop/<script> under the Node of that folder, after `prefix`
// (environment settings or a command such as taskset, ending in a space),
// and parses the JSON line it prints; a discarded value when it did not run.
// The source tree is $OSTREL_SOURCE_DIR, else the one this file is in.
inline nlohmann::json run_js_bench(const std::string& script, const std::string& prefix = "") {
  const char* env = std::getenv("OSTREL_SOURCE_DIR");
  const std::filesystem::path top = env ? std::filesystem::path(env)
                                        : std::filesystem::path(__FILE__).parent_path().parent_path();
  const std::string cmd = "cd '" + (top / "tests/interop").string() + "' && " + prefix +
                          "./node_modules/.bin/node " + script + " 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return nlohmann::json::parse(out, nullptr, false);
}

// Reads one js figure into `value`; when the js side did not run, skips the
// benchmark and answers false.
inline bool js_figure(benchmark::State& state, const nlohmann::json& figures, const std::string& field,
                      double& value) {
  if (figures.is_discarded() || !figures.contains(field)) {
    state.SkipWithError("js side did not run (set OSTREL_SOURCE_DIR, run scripts/setup.sh)");
    return false;
  }
  value = figures[field].get<double>();
  return true;
}

// Two cores this process may run on, one per node (-1: leave it to the OS,
// also when OSTREL_BENCH_PIN=0).
inline std::pair<int, int> node_cores() {
  if (const char* p = std::getenv("OSTREL_BENCH_PIN"); p && std::string_view(p) == "0") return {-1, -1};
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cores;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int c = 0; c < CPU_SETSIZE && cores.size() < 2; ++c) {
      if (CPU_ISSET(c, &set)) cores.push_back(c);
    }
  }
  if (cores.size() < 2) return {-1, -1};
  return {cores[0], cores[1]};
}

// One node: a swarm with the TCP transport (Noise, yamux) on its own thread,
// serving BulkEchoServer.
struct TcpNode : IoThread {
  IdentityKey key = IdentityKey::generate();
  BulkEchoServer serve;
  Swarm swarm{io.get_executor(), key};

  explicit TcpNode(int core) {
    swarm.add_transport(std::make_unique<tcp::TcpTransport>(
        io.get_executor(), std::make_shared<const UpgradeConfig>(noise_yamux_upgrade(key))));
    swarm.add_behaviour(serve);
    start(core);
  }
  ~TcpNode() {
    run([this]() -> awaitable<int> {
      co_await swarm.shutdown();
      co_return 0;
    }());
    stop();
  }

  Multiaddr listen() {
    return run([this]() -> awaitable<Multiaddr> {
      (void)swarm.listen_on(*Multiaddr::from_string("/ip4/127.0.0.1/tcp/0"));
      co_return swarm.listen_addresses().front().with_peer_id(swarm.local_peer_id());
    }());
  }

  awaitable<Result<ConnectionId>> connect(const Multiaddr& addr) {
    if (auto r = swarm.dial(addr); !r) co_return r.error();
    for (;;) {
      auto e = co_await swarm.next_event();
      if (auto* c = std::get_if<ConnectionEstablished>(&e)) co_return c->connection.id;
      if (auto* f = std::get_if<OutgoingConnectionError>(&e)) co_return f->error;
    }
  }

  StreamPtr open(ConnectionId id, const char* protocol) {
    std::vector<std::string> protocols{protocol};
    return run([&]() -> awaitable<StreamPtr> {
      auto s = co_await swarm.open_stream(id, protocols);
      co_return s ? std::move(*s) : nullptr;
    }());
  }
};

// A node of one request-response behaviour: a swarm with the TCP transport
// (Noise, yamux) on its own thread. A derived node spawns what reads its
// events, then calls start(); its destructor calls close() first.
struct RrNode : IoThread {
  IdentityKey key = IdentityKey::generate();
  request_response::Behaviour behaviour;
  Swarm swarm{io.get_executor(), key};

  explicit RrNode(request_response::Config config) : behaviour(std::move(config)) {
    swarm.add_transport(std::make_unique<tcp::TcpTransport>(
        io.get_executor(), std::make_shared<const UpgradeConfig>(noise_yamux_upgrade(key))));
    swarm.add_behaviour(behaviour);
  }

  void close() {
    run([this]() -> awaitable<int> {
      co_await swarm.shutdown();
      co_return 0;
    }());
    stop();
  }

  // Dials `server`, which listens on loopback for it; returns its peer id.
  PeerId dial_listening(RrNode& server) {
    const Multiaddr addr = server.on_thread([&] {
      server.swarm.listen_on(Multiaddr::from_string("/ip4/127.0.0.1/tcp/0").value()).value();
      return server.swarm.listen_addresses().front().with_peer_id(server.swarm.local_peer_id());
    });
    on_thread([&] { return swarm.dial(addr).has_value(); });
    return server.swarm.local_peer_id();
  }
};

// A dialler and a listener connected once.
struct TcpPair {
  TcpNode listener{node_cores().first};
  TcpNode dialer{node_cores().second};
  Multiaddr addr = listener.listen();
  ConnectionId id = dialer.run(dialer.connect(addr)).value();
};

// The body of a benchmark's main(): runs the benchmarks named on the command
// line (through `reporter` when given), then prints the closing `table`.
inline int run_then_print(int argc, char** argv, void (*table)(),
                          benchmark::BenchmarkReporter* reporter = nullptr) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (reporter) {
    benchmark::RunSpecifiedBenchmarks(reporter);
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  table();
  return 0;
}

}  // namespace netstack::bench

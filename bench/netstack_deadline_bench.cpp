// The cost of a deadline on one wait, in one thread on one io_context:
//
//   bare          the operation awaited without a deadline
//   with_timeout  the operation under netstack's with_timeout
//   race          the reference: the operation raced against a timer with
//                 Asio's awaitable operator || (a parallel group of two
//                 spawned coroutines), the way deadlines were put before
//
// The operation is one hop through the executor (a post), standing for the
// wait of a stream read. A closing table gives the CPU time a deadline adds
// to the bare operation, with_timeout beside the reference.
#include <benchmark/benchmark.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdio>
#include <map>
#include <string>

#include "bench/netstack_bench_common.h"
#include "netstack/core/deadline.h"

namespace {

using namespace netstack;
using namespace std::chrono_literals;
constexpr int kCalls = 10000;

std::map<std::string, double> g_ns_per_call;

awaitable<Result<int>> one_hop() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return 1;
}

template <class T>
awaitable<Result<T>> race_with_timer(Duration timeout, awaitable<Result<T>> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto winner = co_await (std::move(op) || timer.async_wait(use_nothrow_awaitable));
  if (winner.index() == 0) co_return std::move(std::get<0>(winner));
  co_return Error::timeout;
}

enum Form { kBare, kWithTimeout, kRace };

awaitable<int> calls(Form form) {
  int sum = 0;
  for (int i = 0; i < kCalls; ++i) {
    Result<int> r = 0;
    switch (form) {
      case kBare: r = co_await one_hop(); break;
      case kWithTimeout: r = co_await with_timeout(10s, one_hop()); break;
      case kRace: r = co_await race_with_timer(10s, one_hop()); break;
    }
    sum += r ? *r : 0;
  }
  co_return sum;
}

void BM_deadline(benchmark::State& state, Form form) {
  asio::io_context io;
  // As in a running node, an earlier timer (keep-alive, ping) is armed, so a
  // deadline does not become the reactor's next expiry and re-arm its clock.
  asio::steady_timer earlier(io);
  for (auto _ : state) {
    earlier.expires_after(5s);
    earlier.async_wait([](ErrorCode) {});
    int sum = 0;
    asio::co_spawn(io, calls(form), [&](std::exception_ptr, int s) { sum = s; });
    while (sum == 0) io.run_one();
    earlier.cancel();
    io.poll();
    io.restart();

    if (sum != kCalls) state.SkipWithError("a call failed");
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK_CAPTURE(BM_deadline, bare, kBare)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_deadline, with_timeout, kWithTimeout)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_deadline, race, kRace)->Unit(benchmark::kMillisecond);

// Keeps each run's CPU time per call.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const std::string name = run.benchmark_name();
      const auto slash = name.find('/');
      const std::string form = slash == std::string::npos ? name : name.substr(slash + 1);
      g_ns_per_call[form] = run.GetAdjustedCPUTime() * 1e6 / kCalls;  // ms per iteration -> ns per call
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

void print_table() {
  const double bare = g_ns_per_call["bare"];
  const double ours = g_ns_per_call["with_timeout"] - bare, ref = g_ns_per_call["race"] - bare;
  std::printf("\n%-14s %12s %20s\n", "form", "ns per call", "ns over the bare op");
  for (const char* form : {"bare", "with_timeout", "race"}) {
    std::printf("%-14s %12.0f %20.0f\n", form, g_ns_per_call[form], g_ns_per_call[form] - bare);
  }
  if (ref > 0) std::printf("with_timeout adds %.2fx of what the race with a timer adds\n", ours / ref);
}

}  // namespace

int main(int argc, char** argv) {
  Reporter reporter;
  return netstack::bench::run_then_print(argc, argv, print_table, &reporter);
}

// Reading a request text with the wiping parser (parse, then wipe and free
// the value) beside nlohmann's own parser on the same texts, in one run.
// Reports nanoseconds per text for each and their ratio (ours / nlohmann).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "src/ipc/request_json.h"

namespace {

using namespace ostrel::ipc;

// Times two JSON parsers on the same four request texts, turn by turn, so that both meet the same
// conditions. texts builds the samples once, on first use, and hands out the same list afterwards.
// The benchmark adds up the time for each parser and reports the mean per text and the ratio as
// counters.
const std::vector<std::string>& texts() {
  static const std::vector<std::string> t = [] {
    std::vector<std::string> v = {
        R"({"id":12,"cmd":"unlock_identity","args":{"passphrase":"correct horse battery staple"}})",
        R"({"id":13,"cmd":"get_feed","args":{"limit":50,"before":1765432100000,"perspective":"all"}})",
        R"({"id":14,"cmd":"send_message","args":{"peerId":"12D3KooWQm3xZ9n5d7hRr8vYVbLc2K1jQpX6tWz4sNfA9eDuGkHy","text":"See you at 8, \u00e9t\u00e9 \ud83d\ude00","replyTo":null}})",
    };
    std::string big = R"({"id":15,"cmd":"create_post","args":{"text":")";
    // 400 copies of 27 characters make one string of 10800 bytes, so this sample shows the cost of
    // long text where the others show short requests.
    for (int i = 0; i < 400; ++i) big += "lorem ipsum dolor sit amet ";
    big += R"(","media":[{"hash":"abc","mime":"image/png","size":12345}]}})";
    v.push_back(big);
    return v;
  }();
  return t;
}

void BM_request_json_vs_nlohmann(benchmark::State& state) {
  constexpr int kRounds = 20000;
  double ours_ns = 0, theirs_ns = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      for (const auto& text : texts()) {
        auto t0 = std::chrono::steady_clock::now();
        {
          // The inner block ends before t1 is read, so destroying the result is part of the
          // measured time. The nlohmann block is laid out the same way.
          auto parsed = parse_bounded_json(text);
          benchmark::DoNotOptimize(parsed.value);
        }
        auto t1 = std::chrono::steady_clock::now();
        {
          // The false argument makes bad input return a discarded value instead of throwing.
          auto parsed = Json::parse(text, nullptr, false);
          benchmark::DoNotOptimize(parsed);
        }
        auto t2 = std::chrono::steady_clock::now();
        ours_ns += static_cast<double>((t1 - t0).count());
        theirs_ns += static_cast<double>((t2 - t1).count());
      }
    }
  }
  // 20000 rounds over 4 texts give a divisor of 80000. A ratio below 1 means ours took less time.
  const double n = static_cast<double>(kRounds) * static_cast<double>(texts().size());
  state.counters["ours_ns"] = ours_ns / n;
  state.counters["nlohmann_ns"] = theirs_ns / n;
  state.counters["ratio"] = ours_ns / theirs_ns;
}
// One iteration is enough because the body does its own rounds.
BENCHMARK(BM_request_json_vs_nlohmann)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Unlocking the identity (read the row, derive the key from the passphrase,
// open the key blob, check the keys against the row, store them) beside one
// bare libargon2 call with the same parameters (Argon2id v0x13, 19456 KiB,
// 2 passes, 1 lane, 32 bytes, 16-byte salt), interleaved in one run. Reports
// the medians and their ratio (unlock / bare); the key derivation should be
// nearly all of the unlock's cost.
#include <benchmark/benchmark.h>

#include <argon2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/db/connection.h"
#include "src/services/identity_service.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 20;
constexpr const char* kPassphrase = "correct horse battery staple";

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double bare_argon2_ms() {
  const std::string pwd = kPassphrase;
  const std::array<std::uint8_t, 16> salt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::array<std::uint8_t, 32> out{};
  const auto t0 = Clock::now();
  const int rc = argon2id_hash_raw(2, 19456, 1, pwd.data(), pwd.size(), salt.data(), salt.size(), out.data(),
                                   out.size());
  const auto t1 = Clock::now();
  if (rc != ARGON2_OK) throw std::runtime_error(argon2_error_message(rc));
  benchmark::DoNotOptimize(out);
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

void BM_identity_unlock_vs_bare_argon2(benchmark::State& state) {
  auto db = ostrel::db::Database::open(":memory:").value();
  ostrel::services::IdentityService service(db);
  ostrel::records::CreateIdentityRequest request;
  request.display_name = "Bench";
  request.passphrase = kPassphrase;
  if (!service.create_identity(request)) throw std::runtime_error("create failed");

  std::vector<double> unlock_ms, bare_ms;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      // Interleaved, so both see the same machine load.
      const auto t0 = Clock::now();
      auto info = service.unlock(kPassphrase);
      const auto t1 = Clock::now();
      if (!info) throw std::runtime_error(info.error().display());
      unlock_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      bare_ms.push_back(bare_argon2_ms());
    }
  }
  const double unlock = median_ms(unlock_ms), bare = median_ms(bare_ms);
  state.counters["unlock_median_ms"] = unlock;
  state.counters["argon2_median_ms"] = bare;
  state.counters["ratio_median"] = unlock / bare;
}
BENCHMARK(BM_identity_unlock_vs_bare_argon2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

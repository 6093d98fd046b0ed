// A media answer of 2 MiB of random bytes (bytes travel as CBOR numbers)
// encoded and decoded, beside copying the same encoded bytes once.
// Compare BM_Encode / BM_Decode with BM_Copy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "src/records/media_records.h"

namespace {

using namespace ostrel;

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  // The fixed seed gives the same bytes on every call and run, so all three benchmarks work on
  // identical data.
  std::mt19937_64 rng(7);
  std::vector<std::uint8_t> out(n);
  // Keeps the low 8 bits of each draw. CBOR writes 0 to 23 in one byte and 24 to 255 in two, so
  // uniform bytes average 488/256, about 1.9 encoded bytes each.
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

records::MediaData picture() {
  return records::MediaData{std::string(64, 'a'), "image/png", random_bytes(2 * 1024 * 1024)};
}

std::vector<std::uint8_t> encoded_picture() {
  std::vector<std::uint8_t> out;
  records::encode_media_fetch_response(picture(), out);
  return out;
}

void BM_Copy(benchmark::State& state) {
  const auto encoded = encoded_picture();
  for (auto _ : state) {
    // Allocated and zero-filled inside the timed loop, so the baseline includes the cost of a new
    // buffer as well as the memcpy.
    std::vector<std::uint8_t> copy(encoded.size());
    std::memcpy(copy.data(), encoded.data(), encoded.size());
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_Copy)->Unit(benchmark::kMicrosecond);

void BM_Encode(benchmark::State& state) {
  const records::MediaFetchResponse answer = picture();
  for (auto _ : state) {
    // Starts empty on each pass, so growing the output is timed too.
    std::vector<std::uint8_t> out;
    records::encode_media_fetch_response(answer, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMicrosecond);

void BM_Decode(benchmark::State& state) {
  const auto encoded = encoded_picture();
  for (auto _ : state) {
    auto decoded = records::decode_media_fetch_response(encoded);
    // Marks the run as failed; the rest of this pass still executes.
    if (!decoded) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

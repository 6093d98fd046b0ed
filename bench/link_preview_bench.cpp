// Reading a preview from 512 KiB of nested <div>, <b> or <a> beside a plain
// page of the same size (target: each within 10x of BM_PlainPage).
#include <benchmark/benchmark.h>

#include <string>

#include "src/services/link_preview_page.h"

namespace {

using ostrel::services::kPreviewTextLimit;
using ostrel::services::read_preview_page;

// Builds the page from one og:title tag followed by whole units only. The size is tested before
// each append, so the page never passes kPreviewTextLimit and stops less than one unit short: with
// the 5-byte "<div>", at most 4 bytes.
std::string repeated(std::string_view unit) {
  std::string page = R"(<meta property="og:title" content="t">)";
  while (page.size() + unit.size() <= kPreviewTextLimit) page += unit;
  return page;
}

void run(benchmark::State& state, const std::string& page) {
  for (auto _ : state) benchmark::DoNotOptimize(read_preview_page(page));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}

void BM_PlainPage(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles the
  // iteration count; the page is built once, outside the timed loop.
  static const std::string page = repeated("<p>Some text of an ordinary paragraph.</p>\n");
  run(state, page);
}
void BM_NestedDiv(benchmark::State& state) {
  static const std::string page = repeated("<div>");
  run(state, page);
}
void BM_NestedB(benchmark::State& state) {
  // No unit is ever closed. At 3 bytes a tag this page opens over three times as many elements as
  // the 10-byte unit of BM_NestedA.
  static const std::string page = repeated("<b>");
  run(state, page);
}
void BM_NestedA(benchmark::State& state) {
  static const std::string page = repeated("<a href=x>");
  run(state, page);
}

BENCHMARK(BM_PlainPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedDiv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedA)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Counts the heap's live bytes and their peak through a replaced global
// operator new and delete. Include it in exactly one file of a benchmark.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

// The replaced global operator new is malloc underneath; g++ cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace heap_peak {

inline std::atomic<std::int64_t> g_live{0};
inline std::atomic<std::int64_t> g_peak{0};

inline void note_alloc(void* p) {
  if (!p) return;
  const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
  const auto now = g_live.fetch_add(size) + size;
  auto peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

// A window of measure: start_window() opens it; peak_since(start) is the
// heap's peak since then above what was live at its start.
inline std::int64_t start_window() {
  const auto start = g_live.load();
  g_peak.store(start);
  return start;
}
inline std::int64_t peak_since(std::int64_t start) { return g_peak.load() - start; }

}  // namespace heap_peak

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  heap_peak::note_alloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  heap_peak::g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

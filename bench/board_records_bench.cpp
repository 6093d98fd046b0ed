// Decoding a relay's wall answer of about 10 MiB (the response limit) with
// the lenient value-tree reader of the board protocol, beside the strict
// record reader walking the same bytes into the same records. Compare
// BM_LenientWallAnswer with BM_StrictWallAnswer (target: at most 2x); the
// counter peak_alloc_ratio is the peak of live heap bytes during one decode
// over the message size (target: at most 3).
#include <benchmark/benchmark.h>

#include "bench/heap_peak.h"
#include "src/codec/cbor_reader.h"
#include "src/records/board_records.h"

namespace {

using namespace ostrel;

// Stops 64 KiB short of 10 MiB, at 10,420,224 bytes, because the loop in wall_answer() only
// estimates each post's size. The trimming after it adds the 64 KiB back to get the hard limit.
constexpr std::size_t kTargetBytes = 10 * 1024 * 1024 - 64 * 1024;

// Built once, on the first call. Both benchmarks fetch it before their timed loops and heap
// windows, so neither the building nor the message itself counts in a decode's time or peak.
const std::vector<std::uint8_t>& wall_answer() {
  static const std::vector<std::uint8_t> bytes = [] {
    records::board_response::WallPosts answer;
    std::vector<std::uint8_t> sig(64);
    // The cast keeps the low byte, so i = 7 gives 259 - 256 = 3; as 37 is odd, the 64 bytes all
    // differ.
    for (std::size_t i = 0; i < sig.size(); ++i) sig[i] = static_cast<std::uint8_t>(i * 37);
    std::size_t size = 0;
    for (std::int64_t i = 0; size < kTargetBytes; ++i) {
      // Counting from 100000000000 keeps the number at 12 digits, so every id is 36 characters
      // long.
      records::WallPostData p{"3f2b8c1e-5d4a-4e7b-9c1f-" + std::to_string(100000000000 + i),
                              "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA",
                              "text",
                              std::string(200, 'w'),
                              "public",
                              i + 1,
                              1700000000 + i,
                              sig,
                              1700000100 + i,
                              {}};
      // Posts 0, 4, 8 and so on carry one image, so the readers also meet nested maps; the others
      // keep an empty list.
      if (i % 4 == 0) {
        p.media_items.push_back({std::string(64, 'a'), "image", "image/png", "photo.png", 123456, 800, 600, 0});
      }
      // 17,367 posts make 10,420,200, still below the target, so the loop ends after 17,368.
      size += 600;  // about one post's encoding
      answer.posts.push_back(std::move(p));
    }
    auto out = records::serialize_board_sync_response(answer);
    // Drops posts from the end until the message is at most 10 MiB. Each pass encodes everything
    // again, which is slow but happens before any timing. Too high an estimate just leaves a
    // shorter message, as nothing fills it up.
    while (out.size() > kTargetBytes + 64 * 1024) {
      answer.posts.pop_back();
      out = records::serialize_board_sync_response(answer);
    }
    return out;
  }();
  return bytes;
}

// The strict reader in the records' fixed layout.
codec::CborStatus strict_media(codec::CborReader& r, records::WallPostMediaItem& m) {
  // The callback has to use up its key's value by reading it, taking the null or skipping it;
  // otherwise the next key would be looked for in the wrong place.
  return r.read_map([&](std::string_view key, codec::CborReader& v) -> codec::CborStatus {
    std::int64_t n = 0;
    if (key == "media_hash") return v.read_text(m.media_hash);
    if (key == "media_type") return v.read_text(m.media_type);
    if (key == "mime_type") return v.read_text(m.mime_type);
    if (key == "file_name") return v.read_text(m.file_name);
    if (key == "file_size") return v.read_int64(m.file_size);
    if (key == "width" || key == "height" || key == "sort_order") {
      // A null leaves the field as emplace_back() made it. A number is stored only after the
      // status check, so a failed read does not change the field either.
      if (v.take_null()) return {};
      auto st = v.read_int64(n);
      if (!st) return st;
      if (key == "width") m.width = static_cast<std::int32_t>(n);
      if (key == "height") m.height = static_cast<std::int32_t>(n);
      if (key == "sort_order") m.sort_order = static_cast<std::int32_t>(n);
      return {};
    }
    return v.skip();
  });
}

codec::CborStatus strict_post(codec::CborReader& r, records::WallPostData& p) {
  return r.read_map([&](std::string_view key, codec::CborReader& v) -> codec::CborStatus {
    if (key == "post_id") return v.read_text(p.post_id);
    if (key == "author_peer_id") return v.read_text(p.author_peer_id);
    if (key == "content_type") return v.read_text(p.content_type);
    if (key == "content_text") {
      if (v.take_null()) return {};
      // The optional is filled first so that read_text() has a string to write into. A null has
      // returned by now and leaves it unset, which keeps a post without text apart from one with
      // empty text.
      p.content_text.emplace();
      return v.read_text(*p.content_text);
    }
    if (key == "visibility") return v.read_text(p.visibility);
    if (key == "lamport_clock") return v.read_int64(p.lamport_clock);
    if (key == "created_at") return v.read_int64(p.created_at);
    if (key == "signature") return v.read_byte_array(p.signature);
    if (key == "stored_at") return v.read_int64(p.stored_at);
    if (key == "media_items") {
      return v.read_array([&](codec::CborReader& e) {
        // Appends first and decodes in place, so no finished item is copied into the list. The
        // reference from back() stays valid because nothing else is appended to this list while
        // strict_media() runs.
        p.media_items.emplace_back();
        return strict_media(e, p.media_items.back());
      });
    }
    return v.skip();
  });
}

// On false, `out` may still hold the posts read so far, the last one partly filled, so it counts
// as a result only on true.
bool strict_decode(std::span<const std::uint8_t> in, records::board_response::WallPosts& out) {
  codec::CborReader r(in);
  auto st = r.read_map([&](std::string_view key, codec::CborReader& v) -> codec::CborStatus {
    if (key == "type") {
      std::string tag;
      return v.read_text(tag);
    }
    if (key == "has_more") return v.read_bool(out.has_more);
    if (key == "posts") {
      return v.read_array([&](codec::CborReader& e) {
        out.posts.emplace_back();
        return strict_post(e, out.posts.back());
      });
    }
    return v.skip();
  });
  return static_cast<bool>(st);
}

void report(benchmark::State& state, std::int64_t peak_over_start) {
  const auto size = static_cast<double>(wall_answer().size());
  // The library divides this by the whole run's time, so it must cover all iterations: 3 decodes
  // of 10,000,000 bytes give 30,000,000. Call report() after the loop, when the count is complete.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
  state.counters["message_bytes"] = size;
  state.counters["peak_alloc_ratio"] = static_cast<double>(peak_over_start) / size;
}

void BM_LenientWallAnswer(benchmark::State& state) {
  const auto& bytes = wall_answer();
  std::int64_t peak = 0;
  for (auto _ : state) {
    // The window opens before the decode and is read while `decoded` is still alive, so the ratio
    // includes the finished records as well as working memory. Freeing them at the end of the body
    // is part of the measured time.
    const auto start = heap_peak::start_window();
    auto decoded = records::read_board_sync_response(bytes);
    // This does not leave the body: the rest of the pass still runs, then the loop ends and the
    // run is reported as an error.
    if (!decoded) state.SkipWithError(decoded.error().message.c_str());
    peak = std::max(peak, heap_peak::peak_since(start));
    benchmark::DoNotOptimize(decoded);
  }
  report(state, peak);
}
BENCHMARK(BM_LenientWallAnswer)->Unit(benchmark::kMillisecond);

void BM_StrictWallAnswer(benchmark::State& state) {
  const auto& bytes = wall_answer();
  std::int64_t peak = 0;
  for (auto _ : state) {
    const auto start = heap_peak::start_window();
    // Declared inside the loop so that each pass starts from empty records and frees them within
    // the timing, as the lenient benchmark does.
    records::board_response::WallPosts out;
    if (!strict_decode(bytes, out)) state.SkipWithError("strict decode failed");
    peak = std::max(peak, heap_peak::peak_since(start));
    benchmark::DoNotOptimize(out);
  }
  report(state, peak);
}
BENCHMARK(BM_StrictWallAnswer)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

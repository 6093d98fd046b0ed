// A media answer carrying the largest attachment, 10 MiB of noise, with the
// file as a byte string (how such a file travels) beside the same answer with
// the file as an array of integers (how smaller answers still go): encoding,
// decoding, and one fetch over loopback between two of our nodes (TCP, Noise,
// yamux; the request, the answer read to its end, decoded and its hash
// checked). Compare each benchmark's /1 (byte string) with its /0 (array).
// The counter peak_over_file is the peak of live heap bytes during one
// operation over the file's size (in the fetch, both nodes' together).
#include <benchmark/benchmark.h>

#include <future>
#include <random>

#include "bench/heap_peak.h"
#include "bench/netstack_bench_common.h"
#include "src/codec/cbor_writer.h"
#include "src/crypto/sha256.h"
#include "src/records/media_records.h"

namespace {

using namespace netstack;
using namespace netstack::bench;
namespace rr = netstack::request_response;
namespace records = ostrel::records;

const records::MediaFetchResponse& answer() {
  static const records::MediaFetchResponse data = [] {
    std::vector<std::uint8_t> bytes(records::kMaxMediaFileBytes);
    std::mt19937_64 rng(7);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    std::string hash = ostrel::crypto::sha256_hex(bytes);
    return records::MediaData{std::move(hash), "image/jpeg", std::move(bytes)};
  }();
  return data;
}
const records::MediaData& file() { return std::get<records::MediaData>(answer()); }

// The answer with the file as an array of integers, whatever its size.
Bytes encode_as_array(const records::MediaData& d) {
  Bytes out;
  out.reserve(records::least_encoded_media_data_size(d.media_hash, d.mime_type, d.data.size()) + d.data.size());
  ostrel::codec::CborWriter w(out);
  w.map(4);
  w.key("type"), w.text("media_data");
  w.key("media_hash"), w.text(d.media_hash);
  w.key("mime_type"), w.text(d.mime_type);
  w.key("data"), w.byte_array(d.data);
  return out;
}

Bytes encode(bool as_bytes) {
  if (!as_bytes) return encode_as_array(file());
  Bytes out;
  records::encode_media_fetch_response(answer(), out);
  return out;
}

const Bytes& encoded(bool as_bytes) {
  static const Bytes array = encode(false);
  static const Bytes bytes = encode(true);
  return as_bytes ? bytes : array;
}

// Whether `answer` decodes to the file under its hash.
bool takes(std::span<const std::uint8_t> answer) {
  auto decoded = records::decode_media_fetch_response(answer);
  if (!decoded) return false;
  const auto* d = std::get_if<records::MediaData>(&*decoded);
  return d && ostrel::crypto::sha256_hex(d->data) == file().media_hash;
}

// Runs `op` once per iteration and reports the heap's peak over its start.
template <class Op>
void measure(benchmark::State& state, Op op) {
  // The file and both answers are made, and the operation run once, before
  // anything is counted.
  encoded(false), encoded(true);
  if (!op()) state.SkipWithError("failed");
  std::int64_t peak = 0;
  for (auto _ : state) {
    const auto start = heap_peak::start_window();
    if (!op()) state.SkipWithError("failed");
    peak = std::max(peak, heap_peak::peak_since(start));
  }
  const auto size = static_cast<double>(file().data.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file().data.size()));
  state.counters["answer_bytes"] = static_cast<double>(encoded(state.range(0) != 0).size());
  state.counters["peak_over_file"] = static_cast<double>(peak) / size;
}

void BM_Encode(benchmark::State& state) {
  const bool as_bytes = state.range(0) != 0;
  measure(state, [&] {
    auto out = encode(as_bytes);
    benchmark::DoNotOptimize(out.data());
    return !out.empty();
  });
}
BENCHMARK(BM_Encode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
  const Bytes& answer = encoded(state.range(0) != 0);
  measure(state, [&] {
    auto decoded = records::decode_media_fetch_response(answer);
    benchmark::DoNotOptimize(decoded);
    return decoded.has_value();
  });
}
BENCHMARK(BM_Decode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

rr::Config bench_config() {
  rr::Config c;
  c.protocol = "/bench/media/1.0.0";
  c.request_timeout = std::chrono::seconds(60);
  c.max_response_size = 2 * records::kMaxMediaAnswerBytes;  // room for the array form of the file
  return c;
}

// A node that answers every request with `answer` and, asking, takes each
// answer as the program does.
struct Node : RrNode {
  const Bytes* answer = nullptr;
  PeerId target = PeerId::random();
  std::promise<bool>* finished = nullptr;

  Node() : RrNode(bench_config()) {
    asio::co_spawn(io, pump(), asio::detached);
    start();
  }
  ~Node() { close(); }

  awaitable<void> pump() {
    for (;;) {
      co_await swarm.next_event();
      while (auto e = behaviour.poll()) {
        if (auto* r = std::get_if<rr::RequestReceived>(&*e)) {
          behaviour.send_response(std::move(r->channel), Bytes(*answer));
        } else if (auto* got = std::get_if<rr::ResponseReceived>(&*e)) {
          finish(takes(got->response));
        } else if (std::holds_alternative<rr::OutboundFailure>(*e)) {
          finish(false);
        }
      }
    }
  }

  void finish(bool ok) {
    if (finished == nullptr) return;
    finished->set_value(ok);
    finished = nullptr;
  }

  bool fetch() {
    std::promise<bool> done;
    asio::post(io, [&] {
      finished = &done;
      behaviour.send_request(target, Bytes(280, 0x42));
    });
    return done.get_future().get();
  }
};

void BM_Fetch(benchmark::State& state) {
  const Bytes& answer = encoded(state.range(0) != 0);
  Node server, client;
  server.answer = &answer;
  client.target = client.dial_listening(server);
  if (!client.fetch()) state.SkipWithError("warm-up failed");  // connects too
  measure(state, [&] { return client.fetch(); });
}
BENCHMARK(BM_Fetch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// The baseline of bench/media_fetch_bench.mjs: bare request-response
// exchanges (TCP, Noise, yamux, one stream each) that carry the same encoded
// media answers the program sends, between two of our nodes on loopback.
// The answers are the media_data records of the files in MEDIA_DIR (as
// image/png), encoded once before timing; each request, of a media
// request's size, names one file and gets its answer. MEDIA_IN_FLIGHT
// requests (8, the program's open fetches per peer) are kept in flight.
//
//   MEDIA_DIR=/tmp/pictures build/bench/bench_media_reqresp
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "bench/netstack_bench_common.h"
#include "netstack/protocols/request_response/request_response_behaviour.h"
#include "netstack/swarm/swarm.h"
#include "netstack/transport/tcp/tcp_transport.h"
#include "src/crypto/sha256.h"
#include "src/records/media_records.h"

namespace {

using namespace netstack;
using namespace netstack::bench;
namespace rr = netstack::request_response;
namespace fs = std::filesystem;

// About the size of a signed media request.
constexpr std::size_t kRequestBytes = 280;

std::size_t in_flight() {
  const char* text = std::getenv("MEDIA_IN_FLIGHT");
  return text != nullptr ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : std::size_t{8};
}

std::vector<Bytes> encoded_answers() {
  std::vector<Bytes> out;
  const char* dir = std::getenv("MEDIA_DIR");
  if (dir == nullptr) return out;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(in), {}};
    const std::string hash = ostrel::crypto::sha256_hex(data);
    Bytes encoded;
    ostrel::records::encode_media_fetch_response(ostrel::records::MediaData{hash, "image/png", std::move(data)},
                                                  encoded);
    out.push_back(std::move(encoded));
  }
  return out;
}

rr::Config bench_config() {
  rr::Config c;
  c.protocol = "/bench/media/1.0.0";
  c.max_response_size = ostrel::records::kMaxMediaAnswerBytes;
  return c;
}

struct Node : RrNode {
  const std::vector<Bytes>* answers = nullptr;

  PeerId target = PeerId::random();
  std::size_t next = 0, total = 0, pending = 0, failed = 0;
  std::promise<std::size_t>* finished = nullptr;

  Node() : RrNode(bench_config()) {
    asio::co_spawn(io, pump(), asio::detached);
    start();
  }
  ~Node() { close(); }

  void send_next() {
    Bytes request(kRequestBytes, 0x42);
    request[0] = static_cast<std::uint8_t>(next++);
    ++pending;
    behaviour.send_request(target, std::move(request));
  }

  awaitable<void> pump() {
    for (;;) {
      co_await swarm.next_event();
      while (auto e = behaviour.poll()) {
        if (auto* r = std::get_if<rr::RequestReceived>(&*e)) {
          const Bytes& answer = (*answers)[r->request.at(0) % answers->size()];
          behaviour.send_response(std::move(r->channel), Bytes(answer));
        } else if (std::holds_alternative<rr::ResponseReceived>(*e) || std::holds_alternative<rr::OutboundFailure>(*e)) {
          if (std::holds_alternative<rr::OutboundFailure>(*e)) ++failed;
          --pending;
          if (next < total) {
            send_next();
          } else if (pending == 0 && finished != nullptr) {
            finished->set_value(failed);
            finished = nullptr;
          }
        }
      }
    }
  }

  // Asks for every answer once, `window` at a time; returns the failures.
  std::size_t batch(std::size_t count, std::size_t window) {
    std::promise<std::size_t> done;
    asio::post(io, [&] {
      finished = &done;
      failed = 0;
      next = 0;
      total = count;
      for (std::size_t i = 0; i < window && next < total; ++i) send_next();
    });
    return done.get_future().get();
  }
};

void BM_media_answers(benchmark::State& state) {
  const std::vector<Bytes> answers = encoded_answers();
  if (answers.empty()) {
    state.SkipWithError("MEDIA_DIR names no files");
    return;
  }
  Node server, client;
  server.answers = &answers;
  client.target = client.dial_listening(server);
  if (client.batch(1, 1) != 0) state.SkipWithError("warm-up failed");  // connects too
  std::size_t answer_bytes = 0;
  for (const auto& a : answers) answer_bytes += a.size();
  for (auto _ : state) {
    if (client.batch(answers.size(), in_flight()) != 0) state.SkipWithError("exchanges failed");
  }
  state.counters["answers"] = static_cast<double>(answers.size());
  state.counters["answer_bytes"] = static_cast<double>(answer_bytes);
}
BENCHMARK(BM_media_answers)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();

// Untrusted bytes into the yamux header codec and into a session, as a
// peer would send them. The first byte picks the session's role and how the
// input is cut into reads; the session's owner side accepts, reads, writes
// and resets as the bytes go by. Invariants that must hold for any input:
// no stream buffers more than its window, the windows stay within the
// connection budget, and encoded headers decode to themselves.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "netstack/muxer/yamux/yamux_frame.h"
#include "netstack/muxer/yamux/yamux_session.h"

using namespace netstack::yamux;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void codec_round_trip(std::span<const std::byte> in) {
  for (std::size_t at = 0; at + kHeaderSize <= in.size(); at += kHeaderSize) {
    auto h = decode_header(std::span<const std::byte, kHeaderSize>(in.data() + at, kHeaderSize));
    if (!h) continue;
    std::array<std::byte, kHeaderSize> again{};
    encode_header(*h, again);
    check(std::equal(again.begin(), again.end(), in.begin() + static_cast<std::ptrdiff_t>(at)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto bytes = std::as_bytes(std::span(data, size));
  codec_round_trip(bytes.subspan(1));

  Config config;
  config.max_connection_receive_window = 4 * kInitialStreamWindow;  // reach the budget quickly
  const std::uint8_t mode = data[0];
  Session session(mode & 1 ? Role::client : Role::server, config);
  const std::size_t chunk = 1 + (mode >> 1) % 37;
  TimePoint now{};
  std::vector<std::byte> out;
  std::vector<Event> events;
  std::vector<StreamId> streams;
  std::array<std::byte, 1024> buf{};

  auto input = bytes.subspan(1);
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    session.receive(input.subspan(at, std::min(chunk, input.size() - at)), now);
    now += std::chrono::microseconds(input[at] == std::byte{0} ? 5000 : 50);
    while (auto id = session.accept_stream(now)) streams.push_back(*id);
    const auto pick = std::to_integer<unsigned>(input[at]);
    if (!streams.empty()) {
      const StreamId id = streams[pick % streams.size()];
      switch (pick % 7) {
        case 0: session.reset(id, now); break;
        case 1: (void)session.close_write(id, now); break;
        case 2: (void)session.write(id, std::span(buf).first(pick), now); break;
        case 3: session.release(id, now); break;
        default: (void)session.read(id, buf, now); break;
      }
    }
    if (pick % 11 == 0) (void)session.open_stream(now);
    if (pick % 53 == 0) session.close();

    std::uint64_t windows = 0;
    for (StreamId id : streams) {
      if (auto st = session.stream_status(id)) {
        check(st->buffered <= st->recv_window);
        if (st->active) windows += st->recv_window;
      }
    }
    check(windows <= session.total_receive_window());
    check(session.total_receive_window() <= std::max<std::uint64_t>(config.max_connection_receive_window,
                                                                      session.active_streams() * kInitialStreamWindow));
    check(session.active_streams() <= config.max_streams);
    session.take_output(out);
    session.take_events(events);
  }
  session.on_transport_closed();
  for (StreamId id : streams) (void)session.read(id, buf, now);
  return 0;
}

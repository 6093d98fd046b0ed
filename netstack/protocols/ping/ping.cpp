/*
 * Measures the round-trip time of each established connection and echoes the pings of others. A
 * new connection starts ping_once(), which opens a stream, runs send_ping(), emits the result and
 * enters the next due time in `due_`; the schedule's callback then starts ping_once() again.
 * on_connection_closed() takes the entry out.
 */
#include "netstack/protocols/ping/ping.h"

#include <boost/asio/steady_timer.hpp>
#include <openssl/rand.h>

#include <array>

#include "netstack/core/log.h"
#include "netstack/swarm/swarm.h"

namespace netstack::ping {

awaitable<Result<Duration>> send_ping(Stream& s) {
  std::array<std::uint8_t, kPayloadSize> out{}, back{};
  RAND_bytes(out.data(), static_cast<int>(out.size()));
  // Taken before the write, so the time to send counts as part of the round trip.
  const auto start = Clock::now();
  if (auto w = co_await s.write(out); !w) co_return w.error();
  if (auto r = co_await read_exact(s, back); !r) co_return r.error();
  if (back != out) co_return Error::malformed;
  co_return Clock::now() - start;
}

awaitable<void> serve_pings(StreamPtr s) {
  std::array<std::uint8_t, kPayloadSize> buf{};
  // One stream may carry many pings; the first failed read or write ends the loop.
  for (;;) {
    auto r = co_await read_exact(*s, buf);
    if (!r) break;
    if (auto w = co_await s->write(buf); !w) break;
  }
  co_await s->close();
}

void Behaviour::on_inbound_stream(const ConnectionInfo&, StreamPtr stream) {
  if (swarm()) swarm()->spawn(serve_pings(std::move(stream)), "ping responder");
}

void Behaviour::on_connection_established(const ConnectionInfo& info, std::size_t) { start_ping(info.id); }

void Behaviour::start_ping(ConnectionId id) {
  if (swarm()) swarm()->spawn(ping_once(id), "ping");
}

awaitable<void> Behaviour::ping_once(ConnectionId id) {
  Swarm* sw = swarm();
  auto info = sw->connection_info(id);
  if (!info) co_return;
  // A stream per ping: between pings the connection holds none.
  Result<Duration> rtt = Error::connection_closed;
  const std::vector<std::string> protocols{std::string(kProtocolId)};
  if (auto s = co_await sw->open_stream(id, protocols, false, true); !s) {
    rtt = s.error();
  } else {
    StreamPtr stream = std::move(*s);
    // The limit covers the exchange alone, not the opening of the stream above.
    rtt = co_await with_timeout(config_.timeout, send_ping(*stream));
    if (rtt) {
      co_await stream->close();
    } else {
      stream->reset();
    }
  }
  // Closed meanwhile: nothing is reported and nothing comes next. The
  // behaviour may be detached by now (the swarm shuts down).
  if (!swarm() || !sw->connection_info(id)) co_return;
  // Cancelled: the swarm shuts down and takes no new task.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
  if (!rtt) NETSTACK_DEBUG("netstack::ping", "ping to {} failed: {}", info->peer.to_base58(), rtt.error().message());
  emit(Event{info->peer, id, rtt});
  // Counted from the end of this ping, failed or not: with a 15 s interval, a ping that took 2 s
  // is followed by the next one 17 s after its start.
  due_.at(*sw, id, Clock::now() + config_.interval);
}

void Behaviour::on_connection_closed(const ConnectionInfo& info, std::size_t) { due_.erase(info.id); }

}  // namespace netstack::ping

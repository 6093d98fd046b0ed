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
  const auto start = Clock::now();
  if (auto w = co_await s.write(out); !w) co_return w.error();
  if (auto r = co_await read_exact(s, back); !r) co_return r.error();
  if (back != out) co_return Error::malformed;
  co_return Clock::now() - start;
}

awaitable<void> serve_pings(StreamPtr s) {
  std::array<std::uint8_t, kPayloadSize> buf{};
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

void Behaviour::on_connection_established(const ConnectionInfo& info, std::size_t) {
  if (swarm()) swarm()->spawn(ping_loop(info), "ping");
}

awaitable<void> Behaviour::ping_loop(ConnectionInfo info) {
  Swarm* sw = swarm();
  if (!sw->connection_info(info.id)) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  waits_[info.id] = timer;
  for (;;) {
    if (!sw->connection_info(info.id)) break;
    // A stream per ping: between pings the connection holds none.
    Result<Duration> rtt = Error::connection_closed;
    const std::vector<std::string> protocols{std::string(kProtocolId)};
    if (auto s = co_await sw->open_stream(info.id, protocols, false, true); !s) {
      rtt = s.error();
    } else {
      StreamPtr stream = std::move(*s);
      rtt = co_await with_timeout(config_.timeout, send_ping(*stream));
      if (rtt) {
        co_await stream->close();
      } else {
        stream->reset();
      }
    }
    if (!sw->connection_info(info.id)) break;
    if (!rtt) NETSTACK_DEBUG("netstack::ping", "ping to {} failed: {}", info.peer.to_base58(), rtt.error().message());
    emit(Event{info.peer, info.id, rtt});
    timer->expires_after(config_.interval);
    auto [ec] = co_await timer->async_wait(use_nothrow);
    // Cancelled: the connection closed (its entry is gone) or the swarm
    // shuts down (the behaviour may be going too).
    if (ec) co_return;
  }
  waits_.erase(info.id);
}

void Behaviour::on_connection_closed(const ConnectionInfo& info, std::size_t) {
  auto it = waits_.find(info.id);
  if (it == waits_.end()) return;
  if (auto timer = it->second.lock()) timer->cancel();
  waits_.erase(it);
}

}  // namespace netstack::ping

// Ping 1.0.0 ("/ipfs/ping/1.0.0"): the dialer sends 32 random bytes, the
// listener echoes them; the round trip is the measure. Each ping opens a
// stream and closes it after the echo (a ping every 15 s by default, failing
// after 20 s without an answer); failures are reported, the connection is
// left alone. Between pings a connection holds no task, only its due time.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "netstack/core/deadline.h"
#include "netstack/swarm/behaviour.h"
#include "netstack/swarm/connection_schedule.h"

namespace netstack::ping {

inline constexpr std::string_view kProtocolId = "/ipfs/ping/1.0.0";
inline constexpr std::size_t kPayloadSize = 32;

struct Config {
  Duration interval = std::chrono::seconds(15);
  Duration timeout = std::chrono::seconds(20);
};

struct Event {
  PeerId peer;
  ConnectionId connection;
  Result<Duration> rtt;  // or why the ping failed
};

// One ping over an open stream: the round-trip time, or Error::malformed
// when the echo differs.
awaitable<Result<Duration>> send_ping(Stream& s);
// Echoes pings until the remote closes the stream.
awaitable<void> serve_pings(StreamPtr s);

class Behaviour final : public netstack::QueuedBehaviour<Event> {
 public:
  explicit Behaviour(Config config = {}) : config_(config), due_([this](ConnectionId id) { start_ping(id); }) {}

  std::vector<std::string> inbound_protocols() const override { return {std::string(kProtocolId)}; }
  bool accepts_inbound_protocol(std::string_view p) const override { return p == kProtocolId; }
  void on_inbound_stream(const ConnectionInfo& info, StreamPtr stream) override;
  void on_connection_established(const ConnectionInfo& info, std::size_t established) override;
  void on_connection_closed(const ConnectionInfo& info, std::size_t remaining) override;

 private:
  void start_ping(ConnectionId id);
  awaitable<void> ping_once(ConnectionId id);

  Config config_;
  // The next ping of each connection not pinging now.
  ConnectionSchedule due_;
};

}  // namespace netstack::ping

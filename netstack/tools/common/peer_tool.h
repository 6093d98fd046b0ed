// What the peer programs in netstack/tools share: JSON event lines on stdout,
// one command a line on stdin, the listen-and-announce start, ping reports and
// the "/echo/1.0.0" protocol. Everything here runs on the tool's one thread.
#pragma once

#include <boost/asio/io_context.hpp>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "netstack/protocols/ping/ping.h"
#include "netstack/swarm/swarm.h"

namespace netstack::tool {

// `s` as a JSON string; control characters are left out.
std::string quote(std::string_view s);

// The addresses as a JSON array of strings.
std::string addr_list(const std::vector<Multiaddr>& addrs);

// Writes one JSON line to stdout and flushes it.
void emit(const std::string& json);

// With NETSTACK_LOG set, debug logging goes to stderr.
void log_to_stderr_if_asked();

// The swarm settings every tool uses.
SwarmConfig swarm_config();

// Listens on each address; then emits
//   {"event":"listening","peer":...,"addrs":[...]}
// On a bad address or a failed listen: a line on stderr and false.
bool listen_and_announce(Swarm& swarm, const std::vector<std::string>& addrs);

// Emits "ping" (with rtt_us) and "ping_error" lines for the pinger's events.
void report_pings(ping::Behaviour& pinger);

// Gets the first word of a command line and the stream of the words after it.
using CommandHandler = std::function<void(const std::string& command, std::istringstream& words)>;

// Spawns `events`, then reads commands from stdin until "quit" or its end,
// shuts the swarm down and stops `io`. Returns when `io` has stopped.
void run(boost::asio::io_context& io, Swarm& swarm, awaitable<void> events, CommandHandler handle);

inline constexpr std::string_view kEcho = "/echo/1.0.0";

// Serves "/echo/1.0.0": writes back what it reads until the other side
// closes, then closes.
class EchoBehaviour final : public Behaviour {
 public:
  std::vector<std::string> inbound_protocols() const override;
  bool keeps_connection_alive() const override { return true; }
  void on_inbound_stream(const ConnectionInfo& connection, StreamPtr stream) override;
};

// How many echo streams came back whole, and why the first that failed did.
struct EchoOutcome {
  std::size_t good = 0;
  std::string first_error;
};

// Opens `streams` echo streams at once on the connection and, once all are
// open, sends `size` patterned bytes on each while reading them back.
awaitable<EchoOutcome> echo_streams(Swarm& swarm, ConnectionId id, std::size_t streams, std::size_t size);

// Emits {"event":<name>,"ok":..,"good":..[,"error":..][,"us":..]} for a run of
// `streams` echo streams; `us` below zero is left out.
void emit_echo_done(std::string_view name, const EchoOutcome& out, std::size_t streams, long long us = -1);

}  // namespace netstack::tool

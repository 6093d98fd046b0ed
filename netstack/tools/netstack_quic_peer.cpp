// A small QUIC peer for interop tests and benchmarks: the swarm over the
// QUIC transport only, with ping and an echo protocol ("/echo/1.0.0").
// Events go out as JSON lines on stdout; commands come in on stdin, one per
// line:
//   dial <multiaddr>                connect (events: connected, dial_error with
//                                   the time it took)
//   echo <peer> <streams> <bytes>   that many echo streams at once, each sending
//                                   <bytes> and checking the echo (echo_done)
//   bulk <peer> <bytes>             one stream sending <bytes> to the echo
//                                   protocol and reading them back (bulk_done)
//   disconnect <peer>
//   quit
#include <iostream>
#include <unordered_map>

#include "netstack/tools/common/peer_tool.h"
#include "netstack/transport/quic/quic_transport.h"

using namespace netstack;
using namespace netstack::tool;

namespace {

using Clock = std::chrono::steady_clock;
// When each pending dial started, by the peer id it names.
using DialStarts = std::unordered_map<std::string, Clock::time_point>;

long long micros_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// Microseconds since the dial to `peer` started (0 when none is known); forgets the dial.
long long dial_took(DialStarts& dials, const std::string& peer) {
  auto it = dials.find(peer);
  if (it == dials.end()) return 0;
  const long long us = micros_since(it->second);
  dials.erase(it);
  return us;
}

awaitable<void> run_echo(Swarm& swarm, PeerId peer, std::size_t streams, std::size_t size, bool bulk) {
  auto conns = swarm.connections_to(peer);
  const char* name = bulk ? "bulk_done" : "echo_done";
  if (conns.empty()) {
    emit_echo_done(name, EchoOutcome{0, "not connected"}, streams);
    co_return;
  }
  const auto start = Clock::now();
  const EchoOutcome out = co_await echo_streams(swarm, conns.front(), streams, size);
  emit_echo_done(name, out, streams, micros_since(start));
}

awaitable<void> event_loop(Swarm& swarm, ping::Behaviour& pinger, DialStarts& dials) {
  for (;;) {
    auto e = co_await swarm.next_event();
    if (auto* c = std::get_if<ConnectionEstablished>(&e)) {
      const long long us = dial_took(dials, c->connection.peer.to_base58());
      emit(R"({"event":"connected","peer":)" + quote(c->connection.peer.to_base58()) + R"(,"role":)" +
           quote(c->connection.role == Role::dialer ? "dialer" : "listener") + R"(,"us":)" + std::to_string(us) +
           "}");
    } else if (auto* c = std::get_if<ConnectionClosed>(&e)) {
      std::string json = R"({"event":"closed","peer":)" + quote(c->connection.peer.to_base58());
      if (c->cause) json += R"(,"cause":)" + quote(c->cause.message());
      if (!c->detail.empty()) json += R"(,"detail":)" + quote(c->detail);
      emit(json + "}");
    } else if (auto* f = std::get_if<OutgoingConnectionError>(&e)) {
      const std::string peer = f->peer ? f->peer->to_base58() : "";
      const long long us = f->peer ? dial_took(dials, peer) : 0;
      emit(R"({"event":"dial_error","peer":)" + quote(peer) + R"(,"error":)" + quote(f->error.message()) +
           R"(,"us":)" + std::to_string(us) + "}");
    }
    report_pings(pinger);
  }
}

void on_command(Swarm& swarm, DialStarts& dials, const std::string& cmd, std::istringstream& words) {
  std::string arg;
  words >> arg;
  if (cmd == "dial") {
    auto a = Multiaddr::from_string(arg);
    if (!a) {
      emit(R"({"event":"dial_error","peer":"","error":"bad address","us":0})");
      return;
    }
    if (auto id = a->peer_id()) dials[id->to_base58()] = Clock::now();
    DialOptions options;
    options.peer = a->peer_id();
    options.addresses = {*a};
    options.only_if_disconnected = false;
    if (auto r = swarm.dial(options); !r) {
      emit(R"({"event":"dial_error","peer":"","error":)" + quote(r.error().message()) + R"(,"us":0})");
    }
  } else if (cmd == "echo" || cmd == "bulk") {
    std::size_t streams = 1, size = 0;
    if (cmd == "echo") words >> streams;
    words >> size;
    if (auto peer = PeerId::from_base58(arg)) swarm.spawn(run_echo(swarm, *peer, streams, size, cmd == "bulk"), "echo run");
  } else if (cmd == "disconnect") {
    if (auto peer = PeerId::from_base58(arg)) swarm.disconnect_peer(*peer);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "/ip4/127.0.0.1/udp/0/quic-v1";
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--listen") listen = argv[++i];
  }
  log_to_stderr_if_asked();
  asio::io_context io(1);
  IdentityKey key = IdentityKey::generate();
  ping::Behaviour pinger;
  EchoBehaviour echo;
  Swarm swarm(io.get_executor(), key, swarm_config());
  auto transport = quic::QuicTransport::make(io.get_executor(), key);
  if (!transport) {
    std::cerr << "QUIC transport: " << transport.error().message() << "\n";
    return 1;
  }
  swarm.add_transport(std::move(*transport));
  swarm.add_behaviour(pinger);
  swarm.add_behaviour(echo);
  if (!listen_and_announce(swarm, {listen})) return 1;
  DialStarts dials;
  run(io, swarm, event_loop(swarm, pinger, dials),
      [&](const std::string& cmd, std::istringstream& words) { on_command(swarm, dials, cmd, words); });
  return 0;
}

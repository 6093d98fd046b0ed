// A small peer for interop tests and benchmarks: TCP + Noise + yamux with
// ping, identify and an echo protocol ("/echo/1.0.0"). Reports events as
// JSON lines on stdout and takes commands on stdin, one per line:
//   dial <multiaddr>              connect (events: connected / dial_error)
//   echo <peer> <streams> <bytes> open that many echo streams at once, each
//                                 sending <bytes> and checking the echo
//                                 (echo_done, with the microseconds it took)
//   disconnect <peer>
//   quit
#include <chrono>
#include <iostream>

#include "netstack/protocols/identify/identify.h"
#include "netstack/tools/common/peer_tool.h"
#include "netstack/transport/tcp/tcp_transport.h"

using namespace netstack;
using namespace netstack::tool;

namespace {

// Runs one TCP peer that turns swarm and behaviour events into JSON lines. The entry point builds
// the behaviours and the swarm, starts listening, then hands event_loop and on_command to run,
// which drives both on one thread. event_loop waits for a swarm event and then empties the ping
// and identify queues. An echo command becomes a task of its own, so events and further commands
// go on while its streams run, and that task emits its result itself.
awaitable<void> run_echo(Swarm& swarm, PeerId peer, std::size_t streams, std::size_t size) {
  auto conns = swarm.connections_to(peer);
  if (conns.empty()) {
    emit_echo_done("echo_done", EchoOutcome{0, "not connected"}, streams);
    co_return;
  }
  // The time covers opening the streams as well as the transfer, because echo_streams does both. A
  // run that finds no connection returns before this and reports no time.
  const auto start = std::chrono::steady_clock::now();
  const EchoOutcome out = co_await echo_streams(swarm, conns.front(), streams, size);
  const auto took = std::chrono::steady_clock::now() - start;
  emit_echo_done("echo_done", out, streams, std::chrono::duration_cast<std::chrono::microseconds>(took).count());
}

// Received and Pushed events give the same "identify" line. Other kinds are taken off the queue
// and skipped.
void report_identify(identify::Behaviour& ident) {
  while (auto i = ident.poll()) {
    const identify::Info* info = nullptr;
    // The random id is a placeholder: both branches that set info also set peer, and without info
    // the loop moves on before peer is read.
    PeerId peer = PeerId::random();
    if (auto* r = std::get_if<identify::Received>(&*i)) info = &r->info, peer = r->peer;
    if (auto* r = std::get_if<identify::Pushed>(&*i)) info = &r->info, peer = r->peer;
    if (!info) continue;
    std::string protos = "[";
    // The comma goes before each item but the first, so protocols a and b give ["a","b"] and an
    // empty list gives [].
    for (std::size_t k = 0; k < info->protocols.size(); ++k) protos += (k ? "," : "") + quote(info->protocols[k]);
    protos += "]";
    emit(R"({"event":"identify","peer":)" + quote(peer.to_base58()) + R"(,"agent":)" + quote(info->agent_version) +
         R"(,"protocol_version":)" + quote(info->protocol_version) + R"(,"protocols":)" + protos +
         R"(,"listen":)" + addr_list(info->listen_addrs) + R"(,"observed":)" +
         quote(info->observed_addr ? info->observed_addr->to_string() : "") + "}");
  }
}

awaitable<void> event_loop(Swarm& swarm, ping::Behaviour& pinger, identify::Behaviour& ident) {
  for (;;) {
    auto e = co_await swarm.next_event();
    if (auto* c = std::get_if<ConnectionEstablished>(&e)) {
      emit(R"({"event":"connected","peer":)" + quote(c->connection.peer.to_base58()) + R"(,"role":)" +
           quote(c->connection.role == Role::dialer ? "dialer" : "listener") + "}");
    } else if (auto* c = std::get_if<ConnectionClosed>(&e)) {
      emit(R"({"event":"closed","peer":)" + quote(c->connection.peer.to_base58()) + "}");
    } else if (auto* f = std::get_if<OutgoingConnectionError>(&e)) {
      emit(R"({"event":"dial_error","error":)" + quote(f->error.message()) + "}");
    }
    // Behaviour events are fetched after a swarm event has been handled, so their lines follow
    // that event's line.
    report_pings(pinger);
    report_identify(ident);
  }
}

void on_command(Swarm& swarm, const std::string& cmd, std::istringstream& words) {
  std::string arg;
  words >> arg;
  if (cmd == "dial") {
    auto a = Multiaddr::from_string(arg);
    if (!a) {
      emit(R"({"event":"dial_error","error":"bad address"})");
      return;
    }
    // A dial refused at once is reported here. One that fails later comes through event_loop as
    // OutgoingConnectionError, under the same event name.
    if (auto r = swarm.dial(*a); !r) emit(R"({"event":"dial_error","error":)" + quote(r.error().message()) + "}");
  } else if (cmd == "echo") {
    std::size_t streams = 0, size = 0;
    words >> streams >> size;
    auto peer = PeerId::from_base58(arg);
    // The coroutine keeps its own copy of the peer id, since the local one is gone when this
    // function returns. The swarm goes by reference and must outlive the task.
    if (peer) swarm.spawn(run_echo(swarm, *peer, streams, size), "echo run");
  } else if (cmd == "disconnect") {
    if (auto peer = PeerId::from_base58(arg)) swarm.disconnect_peer(*peer);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "/ip4/127.0.0.1/tcp/0";
  // The bound i + 1 < argc keeps argv[++i] in range, so "--listen" as the last word is ignored. If
  // it is given twice, the later address wins.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string_view(argv[i]) == "--listen") listen = argv[++i];
  log_to_stderr_if_asked();
  asio::io_context io(1);
  IdentityKey key = IdentityKey::generate();
  // The behaviours are declared before the swarm, which is given references to them, so they are
  // destroyed after it.
  ping::Behaviour pinger;
  identify::Behaviour ident(identify::Config{"/netstack-test/1.0.0"});
  EchoBehaviour echo;
  Swarm swarm(io.get_executor(), key, swarm_config());
  swarm.add_transport(std::make_unique<tcp::TcpTransport>(
      io.get_executor(), std::make_shared<const UpgradeConfig>(noise_yamux_upgrade(key))));
  swarm.add_behaviour(pinger);
  swarm.add_behaviour(ident);
  swarm.add_behaviour(echo);
  if (!listen_and_announce(swarm, {listen})) return 1;
  run(io, swarm, event_loop(swarm, pinger, ident),
      [&](const std::string& cmd, std::istringstream& words) { on_command(swarm, cmd, words); });
  return 0;
}

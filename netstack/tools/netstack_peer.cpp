// A small peer for interop tests and benchmarks: TCP + Noise + yamux with
// ping, identify and an echo protocol ("/echo/1.0.0"). Reports events as
// JSON lines on stdout and takes commands on stdin, one per line:
//   dial <multiaddr>              connect (events: connected / dial_error)
//   echo <peer> <streams> <bytes> open that many echo streams at once, each
//                                 sending <bytes> and checking the echo
//   disconnect <peer>
//   quit
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>

#include <iostream>
#include <sstream>

#include "netstack/core/log.h"
#include "netstack/protocols/identify/identify.h"
#include "netstack/protocols/ping/ping.h"
#include "netstack/swarm/swarm.h"
#include "netstack/transport/tcp/tcp_transport.h"

using namespace netstack;

namespace {

constexpr std::string_view kEcho = "/echo/1.0.0";

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void emit(const std::string& json) { std::cout << json << std::endl; }

class EchoBehaviour final : public netstack::Behaviour {
 public:
  std::vector<std::string> inbound_protocols() const override { return {std::string(kEcho)}; }
  bool keeps_connection_alive() const override { return true; }
  void on_inbound_stream(const ConnectionInfo&, StreamPtr s) override {
    swarm()->spawn(serve(std::move(s)), "echo");
  }
  static awaitable<void> serve(StreamPtr s) {
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = co_await s->read_some(buf);
      if (!n) break;
      if (!co_await s->write(BytesView(buf.data(), *n))) break;
    }
    co_await s->close();
  }
};

awaitable<bool> echo_once(Swarm& swarm, ConnectionId id, std::size_t size) {
  const std::vector<std::string> protocols{std::string(kEcho)};
  auto s = co_await swarm.open_stream(id, protocols, true, true);
  if (!s) co_return false;
  Bytes data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  StreamPtr stream = std::move(*s);
  bool ok = true;
  // Write and read at once so neither side's windows fill up.
  auto writer = [&]() -> awaitable<void> {
    if (!co_await stream->write(data)) ok = false;
    co_await stream->close_write();
  };
  auto ex = co_await asio::this_coro::executor;
  bool written = false;
  asio::co_spawn(ex, writer(), [&](std::exception_ptr) { written = true; });
  auto back = co_await read_to_end(*stream, size + 1);
  while (!written) {
    asio::steady_timer t(ex, std::chrono::milliseconds(1));
    co_await t.async_wait(use_nothrow);
  }
  co_return ok && back && *back == data;
}

awaitable<void> run_echo(Swarm& swarm, PeerId peer, std::size_t streams, std::size_t size) {
  auto conns = swarm.connections_to(peer);
  if (conns.empty()) {
    emit(R"({"event":"echo_done","ok":false,"error":"not connected"})");
    co_return;
  }
  std::size_t done = 0, good = 0;
  for (std::size_t i = 0; i < streams; ++i) {
    swarm.spawn([](Swarm& sw, ConnectionId id, std::size_t size, std::size_t& done, std::size_t& good) -> awaitable<void> {
      if (co_await echo_once(sw, id, size)) ++good;
      ++done;
    }(swarm, conns.front(), size, done, good), "echo client");
  }
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (done < streams) {
    t.expires_after(std::chrono::milliseconds(5));
    co_await t.async_wait(use_nothrow);
  }
  emit(std::string(R"({"event":"echo_done","ok":)") + (good == streams ? "true" : "false") + ",\"good\":" +
       std::to_string(good) + "}");
}

std::string addr_list(const std::vector<Multiaddr>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + quote(v[i].to_string());
  return out + "]";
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
    while (auto p = pinger.poll()) {
      if (p->rtt) {
        emit(R"({"event":"ping","peer":)" + quote(p->peer.to_base58()) + R"(,"rtt_us":)" +
             std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(*p->rtt).count()) + "}");
      } else {
        emit(R"({"event":"ping_error","peer":)" + quote(p->peer.to_base58()) + R"(,"error":)" +
             quote(p->rtt.error().message()) + "}");
      }
    }
    while (auto i = ident.poll()) {
      const identify::Info* info = nullptr;
      PeerId peer = PeerId::random();
      if (auto* r = std::get_if<identify::Received>(&*i)) info = &r->info, peer = r->peer;
      if (auto* r = std::get_if<identify::Pushed>(&*i)) info = &r->info, peer = r->peer;
      if (!info) continue;
      std::string protos = "[";
      for (std::size_t k = 0; k < info->protocols.size(); ++k) protos += (k ? "," : "") + quote(info->protocols[k]);
      protos += "]";
      emit(R"({"event":"identify","peer":)" + quote(peer.to_base58()) + R"(,"agent":)" + quote(info->agent_version) +
           R"(,"protocol_version":)" + quote(info->protocol_version) + R"(,"protocols":)" + protos +
           R"(,"listen":)" + addr_list(info->listen_addrs) + R"(,"observed":)" +
           quote(info->observed_addr ? info->observed_addr->to_string() : "") + "}");
    }
  }
}

awaitable<void> command_loop(Swarm& swarm, asio::io_context& io) {
  asio::posix::stream_descriptor in(io, ::dup(0));
  asio::streambuf buf;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(in, buf, '\n', use_nothrow);
    if (ec) break;
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<long>(n));
    buf.consume(n);
    std::istringstream words(line);
    std::string cmd, arg;
    words >> cmd >> arg;
    if (cmd == "quit") break;
    if (cmd == "dial") {
      auto a = Multiaddr::from_string(arg);
      if (!a) {
        emit(R"({"event":"dial_error","error":"bad address"})");
        continue;
      }
      if (auto r = swarm.dial(*a); !r) emit(R"({"event":"dial_error","error":)" + quote(r.error().message()) + "}");
    } else if (cmd == "echo") {
      std::size_t streams = 0, size = 0;
      words >> streams >> size;
      auto peer = PeerId::from_base58(arg);
      if (peer) swarm.spawn(run_echo(swarm, *peer, streams, size), "echo run");
    } else if (cmd == "disconnect") {
      if (auto peer = PeerId::from_base58(arg)) swarm.disconnect_peer(*peer);
    }
  }
  co_await swarm.shutdown();
  io.stop();
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "/ip4/127.0.0.1/tcp/0";
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string_view(argv[i]) == "--listen") listen = argv[++i];
  if (std::getenv("NETSTACK_LOG")) {
    set_log_level(LogLevel::debug);
    set_log_sink([](LogLevel, std::string_view target, std::string_view msg) { std::cerr << target << ": " << msg << "\n"; });
  }
  asio::io_context io(1);
  IdentityKey key = IdentityKey::generate();
  SwarmConfig config;
  config.idle_connection_timeout = std::chrono::seconds(60);
  Swarm swarm(io.get_executor(), key, config);
  swarm.add_transport(std::make_unique<tcp::TcpTransport>(
      io.get_executor(), std::make_shared<const UpgradeConfig>(noise_yamux_upgrade(key))));
  ping::Behaviour pinger;
  identify::Behaviour ident(identify::Config{"/netstack-test/1.0.0"});
  EchoBehaviour echo;
  swarm.add_behaviour(pinger);
  swarm.add_behaviour(ident);
  swarm.add_behaviour(echo);
  auto l = swarm.listen_on(*Multiaddr::from_string(listen));
  if (!l) {
    std::cerr << "listen failed: " << l.error().message() << "\n";
    return 1;
  }
  emit(R"({"event":"listening","peer":)" + quote(swarm.local_peer_id().to_base58()) + R"(,"addrs":)" +
       addr_list(swarm.listen_addresses()) + "}");
  asio::co_spawn(io, event_loop(swarm, pinger, ident), asio::detached);
  asio::co_spawn(io, command_loop(swarm, io), asio::detached);
  io.run();
  return 0;
}

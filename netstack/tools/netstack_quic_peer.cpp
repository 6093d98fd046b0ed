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
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>

#include <iostream>
#include <sstream>
#include <unistd.h>

#include "netstack/core/log.h"
#include "netstack/protocols/ping/ping.h"
#include "netstack/swarm/swarm.h"
#include "netstack/transport/quic/quic_transport.h"

using namespace netstack;

namespace {

constexpr std::string_view kEcho = "/echo/1.0.0";
using Clock = std::chrono::steady_clock;

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void emit(const std::string& json) { std::cout << json << std::endl; }

long long micros_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

class EchoBehaviour final : public netstack::Behaviour {
 public:
  std::vector<std::string> inbound_protocols() const override { return {std::string(kEcho)}; }
  bool keeps_connection_alive() const override { return true; }
  void on_inbound_stream(const ConnectionInfo&, StreamPtr s) override { swarm()->spawn(serve(std::move(s)), "echo"); }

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

// Sends `size` patterned bytes on one echo stream while reading them back.
awaitable<bool> echo_once(Swarm& swarm, ConnectionId id, std::size_t size) {
  std::vector<std::string> protocols{std::string(kEcho)};
  auto s = co_await swarm.open_stream(id, std::move(protocols), true, true);
  if (!s) co_return false;
  StreamPtr stream = std::move(*s);
  Bytes data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  const auto ex = co_await asio::this_coro::executor;
  bool wrote = false, written = false;
  asio::co_spawn(ex, [&]() -> awaitable<void> {
    wrote = static_cast<bool>(co_await stream->write(data));
    co_await stream->close_write();
  }, [&](std::exception_ptr) { written = true; });
  auto back = co_await read_to_end(*stream, size + 1);
  asio::steady_timer t(ex);
  while (!written) {
    t.expires_after(std::chrono::milliseconds(1));
    co_await t.async_wait(use_nothrow);
  }
  co_return wrote && back && *back == data;
}

awaitable<void> run_echo(Swarm& swarm, PeerId peer, std::size_t streams, std::size_t size, bool bulk) {
  auto conns = swarm.connections_to(peer);
  const char* name = bulk ? "bulk_done" : "echo_done";
  if (conns.empty()) {
    emit(std::string(R"({"event":")") + name + R"(","ok":false,"error":"not connected"})");
    co_return;
  }
  const auto start = Clock::now();
  std::size_t done = 0, good = 0;
  for (std::size_t i = 0; i < streams; ++i) {
    swarm.spawn([](Swarm& sw, ConnectionId id, std::size_t size, std::size_t& done, std::size_t& good) -> awaitable<void> {
      if (co_await echo_once(sw, id, size)) ++good;
      ++done;
    }(swarm, conns.front(), size, done, good), "echo client");
  }
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (done < streams) {
    t.expires_after(std::chrono::milliseconds(2));
    co_await t.async_wait(use_nothrow);
  }
  emit(std::string(R"({"event":")") + name + R"(","ok":)" + (good == streams ? "true" : "false") +
       ",\"good\":" + std::to_string(good) + ",\"us\":" + std::to_string(micros_since(start)) + "}");
}

awaitable<void> event_loop(Swarm& swarm, ping::Behaviour& pinger,
                           std::unordered_map<std::string, Clock::time_point>& dials) {
  for (;;) {
    auto e = co_await swarm.next_event();
    if (auto* c = std::get_if<ConnectionEstablished>(&e)) {
      long long us = 0;
      if (auto it = dials.find(c->connection.peer.to_base58()); it != dials.end()) {
        us = micros_since(it->second);
        dials.erase(it);
      }
      emit(R"({"event":"connected","peer":)" + quote(c->connection.peer.to_base58()) + R"(,"role":)" +
           quote(c->connection.role == Role::dialer ? "dialer" : "listener") + R"(,"us":)" + std::to_string(us) +
           "}");
    } else if (auto* c = std::get_if<ConnectionClosed>(&e)) {
      emit(R"({"event":"closed","peer":)" + quote(c->connection.peer.to_base58()) + "}");
    } else if (auto* f = std::get_if<OutgoingConnectionError>(&e)) {
      long long us = 0;
      std::string peer;
      if (f->peer) {
        peer = f->peer->to_base58();
        if (auto it = dials.find(peer); it != dials.end()) {
          us = micros_since(it->second);
          dials.erase(it);
        }
      }
      emit(R"({"event":"dial_error","peer":)" + quote(peer) + R"(,"error":)" + quote(f->error.message()) +
           R"(,"us":)" + std::to_string(us) + "}");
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
  }
}

awaitable<void> command_loop(Swarm& swarm, asio::io_context& io,
                             std::unordered_map<std::string, Clock::time_point>& dials) {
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
        emit(R"({"event":"dial_error","peer":"","error":"bad address","us":0})");
        continue;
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
  co_await swarm.shutdown();
  io.stop();
}

std::string addr_list(const std::vector<Multiaddr>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + quote(v[i].to_string());
  return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "/ip4/127.0.0.1/udp/0/quic-v1";
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--listen") listen = argv[++i];
  }
  if (std::getenv("NETSTACK_LOG")) {
    set_log_level(LogLevel::debug);
    set_log_sink([](LogLevel, std::string_view target, std::string_view msg) { std::cerr << target << ": " << msg << "\n"; });
  }
  asio::io_context io(1);
  IdentityKey key = IdentityKey::generate();
  SwarmConfig config;
  config.idle_connection_timeout = std::chrono::seconds(60);
  Swarm swarm(io.get_executor(), key, config);
  auto transport = quic::QuicTransport::make(io.get_executor(), key);
  if (!transport) {
    std::cerr << "QUIC transport: " << transport.error().message() << "\n";
    return 1;
  }
  swarm.add_transport(std::move(*transport));
  ping::Behaviour pinger;
  EchoBehaviour echo;
  swarm.add_behaviour(pinger);
  swarm.add_behaviour(echo);
  auto l = swarm.listen_on(*Multiaddr::from_string(listen));
  if (!l) {
    std::cerr << "listen failed: " << l.error().message() << "\n";
    return 1;
  }
  std::unordered_map<std::string, Clock::time_point> dials;
  emit(R"({"event":"listening","peer":)" + quote(swarm.local_peer_id().to_base58()) + R"(,"addrs":)" +
       addr_list(swarm.listen_addresses()) + "}");
  asio::co_spawn(io, event_loop(swarm, pinger, dials), asio::detached);
  asio::co_spawn(io, command_loop(swarm, io, dials), asio::detached);
  io.run();
  return 0;
}

#include "netstack/tools/common/peer_tool.h"

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <unistd.h>

#include "netstack/core/log.h"

namespace netstack::tool {

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  return out + "\"";
}

std::string addr_list(const std::vector<Multiaddr>& addrs) {
  std::string out = "[";
  for (std::size_t i = 0; i < addrs.size(); ++i) out += (i ? "," : "") + quote(addrs[i].to_string());
  return out + "]";
}

void emit(const std::string& json) { std::cout << json << std::endl; }

void log_to_stderr_if_asked() {
  const char* level = std::getenv("NETSTACK_LOG");
  if (!level) return;
  // "warn" or "error" keep the output small enough not to change timing.
  const std::string_view l(level);
  set_log_level(l == "error" ? LogLevel::error : l == "warn" ? LogLevel::warn : LogLevel::debug);
  set_log_sink([](LogLevel, std::string_view target, std::string_view msg) { std::cerr << target << ": " << msg << "\n"; });
}

SwarmConfig swarm_config() {
  SwarmConfig config;
  config.idle_connection_timeout = std::chrono::seconds(60);
  return config;
}

bool listen_and_announce(Swarm& swarm, const std::vector<std::string>& addrs) {
  for (const auto& text : addrs) {
    auto addr = Multiaddr::from_string(text);
    if (!addr) {
      std::cerr << "listen failed: bad address " << text << "\n";
      return false;
    }
    if (auto r = swarm.listen_on(*addr); !r) {
      std::cerr << "listen failed: " << r.error().message() << "\n";
      return false;
    }
  }
  emit(R"({"event":"listening","peer":)" + quote(swarm.local_peer_id().to_base58()) + R"(,"addrs":)" +
       addr_list(swarm.listen_addresses()) + "}");
  return true;
}

void report_pings(ping::Behaviour& pinger) {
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

namespace {

awaitable<void> command_loop(asio::io_context& io, Swarm& swarm, CommandHandler handle) {
  asio::posix::stream_descriptor in(io, ::dup(0));
  asio::streambuf buf;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(in, buf, '\n', use_nothrow);
    if (ec) break;
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<long>(n));
    buf.consume(n);
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "quit") break;
    handle(command, words);
  }
  co_await swarm.shutdown();
  io.stop();
}

awaitable<void> serve_echo(StreamPtr s) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await s->read_some(buf);
    if (!n) break;
    if (!co_await s->write(BytesView(buf.data(), *n))) break;
  }
  co_await s->close();
}

// Wakes its waiter once `count` tasks have ended (one thread: the tool runs
// one io_context on one thread).
class Latch {
 public:
  Latch(asio::any_io_executor ex, std::size_t count)
      : timer_(std::move(ex), asio::steady_timer::time_point::max()), left_(count) {}
  void count_down() {
    if (left_ > 0 && --left_ == 0) timer_.cancel();
  }
  awaitable<void> wait() {
    while (left_ > 0) co_await timer_.async_wait(use_nothrow);
  }

 private:
  asio::steady_timer timer_;
  std::size_t left_;
};

constexpr std::size_t kEchoPiece = 64 * 1024;

// The bytes every echo stream sends: one copy, shared by all streams (the
// pattern does not depend on the size, so a longer copy serves them all).
const Bytes& echo_pattern(std::size_t size) {
  static Bytes data;
  for (std::size_t i = data.size(); i < size; ++i) data.push_back(static_cast<std::uint8_t>(i * 31 + 7));
  return data;
}

// Sends `size` patterned bytes on an open echo stream while reading them
// back and comparing them as they come; answers why it failed, or nothing
// when the same bytes came back. The bytes go in pieces, each after a turn
// of the loop: a hundred streams started at once must not hold the loop
// (and the connection's timers) for a whole copy of their data each.
awaitable<std::optional<std::string>> echo_over(StreamPtr stream, std::size_t size) {
  const Bytes& data = echo_pattern(size);
  const auto ex = co_await asio::this_coro::executor;
  // Write and read at once so neither side's windows fill up.
  std::optional<std::string> write_error;
  Latch written(ex, 1);
  asio::co_spawn(ex, [&]() -> awaitable<void> {
    for (std::size_t at = 0; at < size; at += kEchoPiece) {
      co_await asio::post(ex, asio::use_awaitable);
      if (auto w = co_await stream->write(BytesView(data.data() + at, std::min(kEchoPiece, size - at))); !w) {
        write_error = "write: " + w.error().message();
        co_return;
      }
    }
    if (auto c = co_await stream->close_write(); !c) write_error = "close: " + c.error().message();
  }, [&](std::exception_ptr) { written.count_down(); });
  std::optional<std::string> read_error;
  std::vector<std::uint8_t> buf(kEchoPiece);
  std::size_t got = 0;
  for (;;) {
    auto n = co_await stream->read_some(buf);
    if (!n) {
      if (n.error() != asio::error::eof) read_error = "read: " + n.error().message();
      break;
    }
    if (got + *n > size) {
      read_error = "echo longer than " + std::to_string(size) + " bytes";
      break;
    }
    if (!std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n), data.begin() + static_cast<std::ptrdiff_t>(got))) {
      read_error = "echo differs after " + std::to_string(got) + " bytes";
      break;
    }
    got += *n;
  }
  if (!read_error && got != size) read_error = "echo differs after " + std::to_string(got) + " bytes";
  if (read_error) stream->reset();
  co_await written.wait();
  co_return read_error ? read_error : write_error;
}

}  // namespace

void run(asio::io_context& io, Swarm& swarm, awaitable<void> events, CommandHandler handle) {
  asio::co_spawn(io, std::move(events), asio::detached);
  asio::co_spawn(io, command_loop(io, swarm, std::move(handle)), asio::detached);
  io.run();
}

std::vector<std::string> EchoBehaviour::inbound_protocols() const { return {std::string(kEcho)}; }

void EchoBehaviour::on_inbound_stream(const ConnectionInfo&, StreamPtr stream) {
  swarm()->spawn(serve_echo(std::move(stream)), "echo");
}

awaitable<EchoOutcome> echo_streams(Swarm& swarm, ConnectionId id, std::size_t streams, std::size_t size) {
  EchoOutcome out;
  const auto fail = [&out](std::string error) {
    if (out.first_error.empty()) out.first_error = std::move(error);
  };
  const auto ex = co_await asio::this_coro::executor;
  // Every stream is opened and its protocol agreed (not sent lazily with the
  // first data) before any data flows, so no stream's negotiation waits
  // behind the others' bytes past the peer's negotiation time-out.
  std::vector<StreamPtr> opened(streams);
  Latch all_opened(ex, streams);
  for (std::size_t i = 0; i < streams; ++i) {
    swarm.spawn([](Swarm& sw, ConnectionId id, StreamPtr& slot, Latch& done, auto& fail) -> awaitable<void> {
      const std::vector<std::string> protocols{std::string(kEcho)};
      auto s = co_await sw.open_stream(id, protocols, true, false);
      if (s) {
        slot = std::move(*s);
      } else {
        fail("open: " + s.error().message());
      }
      done.count_down();
    }(swarm, id, opened[i], all_opened, fail), "echo open");
  }
  co_await all_opened.wait();
  Latch all_echoed(ex, streams);
  for (auto& stream : opened) {
    if (!stream) {
      all_echoed.count_down();
      continue;
    }
    swarm.spawn([](StreamPtr stream, std::size_t size, Latch& done, EchoOutcome& out, auto& fail) -> awaitable<void> {
      auto error = co_await echo_over(std::move(stream), size);
      if (!error) {
        ++out.good;
      } else {
        fail(std::move(*error));
      }
      done.count_down();
    }(std::move(stream), size, all_echoed, out, fail), "echo client");
  }
  co_await all_echoed.wait();
  co_return out;
}

void emit_echo_done(std::string_view name, const EchoOutcome& out, std::size_t streams, long long us) {
  std::string json = R"({"event":)" + quote(name) + R"(,"ok":)" + (out.good == streams ? "true" : "false") +
                     R"(,"good":)" + std::to_string(out.good);
  if (!out.first_error.empty()) json += R"(,"error":)" + quote(out.first_error);
  if (us >= 0) json += R"(,"us":)" + std::to_string(us);
  emit(json + "}");
}

}  // namespace netstack::tool

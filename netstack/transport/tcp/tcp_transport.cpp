/*
 * Carries libp2p-style connections over TCP, both dialled and accepted. dial() connects a socket
 * and upgrades it under one timeout. listen() binds an acceptor and spawns accept_loop, which
 * starts an upgrade_one coroutine for each admitted socket; finished connections go through the
 * `ready` channel to TcpListener::accept(). These coroutines and the listener share one
 * ListenerState, whose `closed` flag tells them to stop. TcpStream wraps the raw socket for the
 * upgrade and tries each read and write directly before it waits on the event loop.
 */
#include "netstack/transport/tcp/tcp_transport.h"

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "netstack/core/accept_backoff.h"
#include "netstack/core/deadline.h"
#include "netstack/core/log.h"
#include "netstack/transport/inbound_gate.h"

namespace netstack::tcp {
namespace {

using asio::ip::tcp;

class TcpStream final : public Stream {
 public:
  explicit TcpStream(tcp::socket socket) : socket_(std::move(socket)) {
    ErrorCode ec;
    // read_some() and write() call the socket synchronously first. Non-blocking mode makes those
    // calls return would_block instead of stalling the event loop's thread.
    socket_.non_blocking(true, ec);
  }
  ~TcpStream() override {
    ErrorCode ec;
    socket_.close(ec);
  }

  awaitable<Result<std::size_t>> read_some(MutableBytesView buf) override {
    // Bytes already there are taken at once: the asynchronous read takes
    // them just the same but resumes this coroutine a round of the event
    // loop later. A run of such reads lets the loop run now and then.
    if (ready_reads_ < kReadyReadsInARow && !buf.empty()) {
      ErrorCode ec;
      const std::size_t n = socket_.read_some(asio::buffer(buf.data(), buf.size()), ec);
      if (!ec) {
        ++ready_reads_;
        co_return n;
      }
      // Only would_block falls through to the asynchronous read; other errors, end of stream
      // included, go to the caller at once.
      if (ec != asio::error::would_block) co_return ec;
    }
    // Reached when nothing was waiting, the buffer is empty or the run is used up. With bytes
    // always waiting, eight reads return directly, the ninth goes through the loop, and the count
    // starts again.
    ready_reads_ = 0;
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), use_nothrow);
    if (ec) co_return ec;
    co_return n;
  }
  awaitable<Result<void>> wait_readable() override {
    // A wait is a round of the loop: the reads after it start a new run.
    ready_reads_ = 0;
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, use_nothrow);
    if (ec) co_return ec;
    co_return Result<void>{};
  }
  // `data` is a view that is still read after the coroutine suspends, so the caller must keep the
  // bytes alive until the write completes.
  awaitable<Result<void>> write(BytesView data) override {
    if (write_closed_) co_return Error::write_closed;
    // What the socket takes at once needs no round of the event loop.
    ErrorCode sent_ec;
    const std::size_t sent = socket_.write_some(asio::buffer(data.data(), data.size()), sent_ec);
    if (sent_ec && sent_ec != asio::error::would_block) co_return sent_ec;
    if (sent == data.size()) co_return Result<void>{};
    // On would_block `sent` is 0 and everything remains. If the socket took 4 of 10 bytes,
    // async_write sends the other 6, so success means the whole buffer was handed to the kernel.
    data = data.subspan(sent);
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), use_nothrow);
    if (ec) co_return ec;
    co_return Result<void>{};
  }
  awaitable<Result<void>> close_write() override {
    // Set before the shutdown, so later writes are refused even if the shutdown itself fails.
    write_closed_ = true;
    ErrorCode ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return ec;
    co_return Result<void>{};
  }
  awaitable<Result<void>> close() override {
    ErrorCode ec;
    // Skipped after close_write(), which has already shut down the sending side. Errors are
    // dropped here: close() reports success in any case.
    if (!write_closed_) socket_.shutdown(tcp::socket::shutdown_send, ec);
    write_closed_ = true;
    socket_.close(ec);
    co_return Result<void>{};
  }
  void reset() override {
    ErrorCode ec;
    // Lingering for zero seconds makes the close below discard unsent data and send a RST instead
    // of the orderly FIN. The option has to be set while the socket is still open.
    if (socket_.is_open()) socket_.set_option(asio::socket_base::linger(true, 0), ec);
    socket_.close(ec);
  }
  // Asio's get_executor() is not a const member, hence the cast; the socket is not changed.
  Executor get_executor() const override { return const_cast<tcp::socket&>(socket_).get_executor(); }

 private:
  static constexpr int kReadyReadsInARow = 8;

  tcp::socket socket_;
  bool write_closed_ = false;
  int ready_reads_ = 0;  // reads in a row that found bytes waiting
};

using ReadyChannel = asio::experimental::channel<void(ErrorCode, MuxedConnectionPtr)>;
// Upgraded inbound connections waiting for accept().
constexpr std::size_t kReadyBacklog = 16;

// Shared by the listener, the accept loop and the running upgrades. Each holds a shared_ptr, so
// the state outlives a destroyed TcpListener until the last coroutine has finished.
struct ListenerState {
  ListenerState(Executor ex, tcp::acceptor a, std::shared_ptr<const UpgradeConfig> u, Multiaddr addr)
      : acceptor(std::move(a)), ready(ex, kReadyBacklog), upgrade(std::move(u)), local(std::move(addr)) {}
  tcp::acceptor acceptor;
  ReadyChannel ready;
  std::shared_ptr<const UpgradeConfig> upgrade;
  Multiaddr local;
  std::shared_ptr<InboundGate> gate;  // none: no bound
  bool closed = false;
};

// Takes its arguments by value because it runs detached: nothing of the accept loop's current
// round may be referenced after the first suspension.
awaitable<void> upgrade_one(std::shared_ptr<ListenerState> state, tcp::socket socket, Multiaddr remote,
                            std::optional<InboundGate::Permit> permit) {
  ErrorCode ec;
  // Read before the socket is moved into the stream below.
  const auto local_ep = socket.local_endpoint(ec);
  if (ec) co_return;
  auto conn = co_await with_timeout(
      kConnectionUpgradeTimeout,
      upgrade_inbound(make_tcp_stream(std::move(socket)), *state->upgrade, to_multiaddr(local_ep), remote));
  if (!conn) {
    NETSTACK_DEBUG("netstack::tcp", "inbound connection from {} failed: {}", remote.to_string(), conn.error().message());
    co_return;
  }
  // The listener may have closed while the handshake ran; the new connection is then dropped
  // instead of queued.
  if (state->closed) co_return;
  MuxedConnectionPtr ready = std::move(*conn);
  if (permit) {
    permit->upgraded();
    // From here the permit travels with the connection instead of this coroutine. upgraded() has
    // to come first, since the permit is moved away.
    ready = hold_permit(std::move(ready), std::move(*permit));
  }
  // With kReadyBacklog connections already waiting, this suspends until accept() takes one, so the
  // finished connection is held here meanwhile.
  co_await state->ready.async_send(ErrorCode{}, std::move(ready), use_nothrow);
}

awaitable<void> accept_loop(std::shared_ptr<ListenerState> state) {
  const auto ex = co_await asio::this_coro::executor;
  AcceptBackoff backoff;
  while (!state->closed) {
    auto [ec, socket] = co_await state->acceptor.async_accept(use_nothrow);
    // close() sets the flag and closes the acceptor, which completes a pending accept with
    // operation_aborted; either sign ends the loop.
    if (state->closed || ec == asio::error::operation_aborted) break;
    if (ec) {
      // Out of descriptors and the like: pause instead of spinning.
      const auto failure = backoff.failed();
      if (failure.log_count) {
        NETSTACK_WARN("netstack::tcp", "accept on {} failed: {} ({} failures since the last line)",
                      state->local.to_string(), ec.message(), *failure.log_count);
      }
      asio::steady_timer pause(ex, failure.pause);
      // close() does not cancel this pause. The loop notices the flag when the timer has run out,
      // and its own shared_ptr keeps the state valid until then.
      co_await pause.async_wait(use_nothrow);
      continue;
    }
    backoff.succeeded();
    const auto remote_ep = socket.remote_endpoint(ec);
    if (ec) continue;  // already gone
    const Multiaddr remote = to_multiaddr(remote_ep);
    std::optional<InboundGate::Permit> permit;
    // The gate is looked up for each socket because it is installed after listen() has already
    // spawned this loop.
    if (state->gate) {
      permit = state->gate->admit(remote);
      if (!permit) continue;  // the socket closes here, before any handshake
    }
    socket.set_option(tcp::no_delay(true), ec);
    // Each upgrade gets its own coroutine, so a slow handshake does not hold up the next accept.
    asio::co_spawn(ex, upgrade_one(state, std::move(socket), remote, std::move(permit)), asio::detached);
  }
}

class TcpListener final : public Listener {
 public:
  explicit TcpListener(std::shared_ptr<ListenerState> state) : state_(std::move(state)) {}
  ~TcpListener() override { close(); }

  const Multiaddr& local_address() const override { return state_->local; }

  awaitable<Result<MuxedConnectionPtr>> accept() override {
    // The copy keeps the channel alive while the receive is pending, even if the listener is
    // destroyed in the meantime.
    auto state = state_;
    auto [ec, conn] = co_await state->ready.async_receive(use_nothrow);
    // upgrade_one sends an empty error code with each connection, so an error here comes from the
    // channel itself, such as its being closed.
    if (ec) co_return Error::connection_closed;
    co_return std::move(conn);
  }

  void set_inbound_gate(std::shared_ptr<InboundGate> gate) override { state_->gate = std::move(gate); }

  // Also run by the destructor, so a second call must do nothing. The flag is set before the
  // acceptor closes, so the accept loop finds it set when it resumes; closing the channel then
  // ends a pending accept().
  void close() override {
    if (state_->closed) return;
    state_->closed = true;
    ErrorCode ec;
    state_->acceptor.close(ec);
    state_->ready.close();
  }

 private:
  std::shared_ptr<ListenerState> state_;
};

// Accepts an IP component followed by tcp, and a third p2p component only with `allow_peer`.
// Opaque components are ruled out before proto() is asked. An address with a host name in place of
// the IP is refused, as nothing here resolves names.
bool is_tcp_shape(const Multiaddr& addr, bool allow_peer) {
  const auto& c = addr.components();
  if (c.size() < 2 || c.size() > 3 || c[0].opaque || c[1].opaque) return false;
  if (c[0].proto() != Proto::ip4 && c[0].proto() != Proto::ip6) return false;
  if (c[1].proto() != Proto::tcp) return false;
  if (c.size() == 3) return allow_peer && !c[2].opaque && c[2].proto() == Proto::p2p;
  return true;
}

}  // namespace

StreamPtr make_tcp_stream(tcp::socket socket) { return std::make_unique<TcpStream>(std::move(socket)); }

std::optional<tcp::endpoint> to_endpoint(const Multiaddr& addr) {
  if (!is_tcp_shape(addr, true)) return std::nullopt;
  const auto& c = addr.components();
  // The port is stored high byte first: bytes 0x0F 0xA1 give 15 * 256 + 161 = 4001.
  const std::uint16_t port = static_cast<std::uint16_t>((c[1].value[0] << 8) | c[1].value[1]);
  if (c[0].proto() == Proto::ip4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(c[0].value.begin(), c[0].value.end(), b.begin());
    return tcp::endpoint(asio::ip::address_v4(b), port);
  }
  asio::ip::address_v6::bytes_type b;
  std::copy(c[0].value.begin(), c[0].value.end(), b.begin());
  return tcp::endpoint(asio::ip::address_v6(b), port);
}

Multiaddr to_multiaddr(const tcp::endpoint& ep) {
  auto addr = ep.address();
  // IPv4 peers reaching a dual-stack socket show up as mapped addresses.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  return Multiaddr::from_ip_port(addr.to_string(), ep.port(), Proto::tcp);
}

TcpTransport::TcpTransport(Executor ex, std::shared_ptr<const UpgradeConfig> upgrade)
    : ex_(std::move(ex)), upgrade_(std::move(upgrade)) {}

bool TcpTransport::can_dial(const Multiaddr& addr) const { return is_tcp_shape(addr, true); }
// A peer id is refused here, since it names the remote to expect and only dialling has one.
bool TcpTransport::can_listen(const Multiaddr& addr) const { return is_tcp_shape(addr, false); }

awaitable<Result<MuxedConnectionPtr>> TcpTransport::dial(const Multiaddr& addr) {
  auto ep = to_endpoint(addr);
  if (!ep) co_return Error::unsupported_address;
  // The address is read before the first suspension, and the attempt works on copies, so it uses
  // neither `addr` nor this transport afterwards.
  auto expected = addr.peer_id();
  auto upgrade = upgrade_;
  auto ex = ex_;
  // A coroutine lambda reads its captures through the closure object, so `attempt` has to be a
  // named local that lives until the co_await below is done.
  auto attempt = [ex, upgrade, ep = *ep, expected]() -> awaitable<Result<MuxedConnectionPtr>> {
    tcp::socket socket(ex);
    auto [ec] = co_await socket.async_connect(ep, use_nothrow);
    if (ec) co_return ec;
    socket.set_option(tcp::no_delay(true), ec);
    const auto local = socket.local_endpoint(ec);
    if (ec) co_return ec;
    co_return co_await upgrade_outbound(make_tcp_stream(std::move(socket)), *upgrade, to_multiaddr(local),
                                        to_multiaddr(ep), expected);
  };
  // One limit covers both the connect and the upgrade.
  co_return co_await with_timeout(kConnectionUpgradeTimeout, attempt());
}

Result<ListenerPtr> TcpTransport::listen(const Multiaddr& addr) {
  if (!can_listen(addr)) return Error::unsupported_address;
  // can_listen() accepts a subset of the shapes to_endpoint() takes, so the optional holds a
  // value.
  const auto ep = *to_endpoint(addr);
  tcp::acceptor acceptor(ex_);
  ErrorCode ec;
  acceptor.open(ep.protocol(), ec);
  // The options must be set before bind(). Each step runs only while `ec` is clear, so the first
  // failure is the one returned. Address reuse permits rebinding while old connections linger in
  // TIME_WAIT, and v6_only leaves the same port free for a separate IPv4 listener.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && ep.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(kListenBacklog, ec);
  if (ec) return ec;
  // Asked of the socket because for port 0 the kernel chooses the port at bind time.
  auto bound = acceptor.local_endpoint(ec);
  if (ec) return ec;
  auto state = std::make_shared<ListenerState>(ex_, std::move(acceptor), upgrade_, to_multiaddr(bound));
  asio::co_spawn(ex_, accept_loop(state), asio::detached);
  return ListenerPtr(std::make_unique<TcpListener>(std::move(state)));
}

}  // namespace netstack::tcp

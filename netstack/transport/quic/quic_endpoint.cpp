/*
 * Runs one UDP socket and the QUIC connections on it from a single executor. receive_loop() reads
 * bursts of datagrams, on_datagram() has demux_ find or create the connection and marks it dirty,
 * and service() then flushes its packets, turns its events into wake-ups and moves its timer.
 * dial(), timer_loop() and the stream handles change a connection first and then call service() or
 * schedule() to put the change on the wire. conns_, demux_ and ConnState::registered describe the
 * same set of connections, so adopt(), unregister() and close() change them together.
 */
#include "netstack/transport/quic/quic_endpoint.h"

#include <gnutls/crypto.h>

#include <boost/asio/ip/address.hpp>

#include "netstack/core/log.h"
#include "netstack/transport/quic/quic_stream.h"

namespace netstack::quic {
namespace {

constexpr const char* kLog = "netstack::quic";
// Reads (of up to UdpBatchReceiver::kMessages datagrams each) in one go
// before the connections they touched are serviced.
constexpr int kReceiveBatches = 8;
constexpr int kSocketBufferBytes = 4 * 1024 * 1024;

// Inverse of Endpoint::now(): both count nanoseconds from the steady clock's epoch, so a
// connection's expiry can serve directly as a timer deadline.
std::chrono::steady_clock::time_point to_time_point(Timestamp ts) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ts));
}

}  // namespace

// notify() ends the wait with an error just as cancellation does, so the wait's own result is
// ignored and the coroutine's cancellation state tells the two apart. A notify() with nobody
// parked is not remembered: callers test their condition before each wait and again after it.
// Setting the expiry also cancels a wait already pending, so a Signal serves one waiter at a time.
awaitable<bool> Signal::wait() {
  timer_.expires_at(asio::steady_timer::time_point::max());
  co_await timer_.async_wait(use_nothrow);
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() == asio::cancellation_type::none;
}

ConnState::ConnState(const Executor& ex, std::weak_ptr<Endpoint> ep, std::unique_ptr<Connection> c, Role r,
                     PeerId local)
    : endpoint(std::move(ep)),
      conn(std::move(c)),
      role(r),
      timer(ex),
      handshake(ex),
      accept(ex),
      local_peer(std::move(local)) {}

Endpoint::Endpoint(const Executor& ex, const Config& config, std::shared_ptr<const TlsContext> tls,
                   const PeerId& local_peer)
    : ex_(ex),
      config_(config),
      tls_(tls),
      local_peer_(local_peer),
      socket_(ex),
      demux_(config, tls, secret_),
      accept_signal_(ex) {}

Endpoint::~Endpoint() = default;

Result<std::shared_ptr<Endpoint>> Endpoint::open(const Executor& ex, const UdpEndpoint& bind, const Config& config,
                                                 std::shared_ptr<const TlsContext> tls, const PeerId& local_peer) {
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<Endpoint> ep(new Endpoint(ex, config, std::move(tls), local_peer));
  gnutls_rnd(GNUTLS_RND_KEY, ep->secret_.data(), ep->secret_.size());
  // The demultiplexer keeps its own copy of the secret, so it is built again after the random
  // bytes are drawn. dial() passes the same secret_ to outgoing connections.
  ep->demux_ = Demux(config, ep->tls_, ep->secret_);
  ErrorCode ec;
  ep->socket_.open(bind.protocol(), ec);
  // A v6 socket takes no IPv4 traffic as mapped addresses; IPv4 needs an endpoint of its own.
  if (!ec && bind.address().is_v6()) ep->socket_.set_option(asio::ip::v6_only(true), ec);
  if (!ec) ep->socket_.bind(bind, ec);
  if (ec) return ec;
  ep->socket_.non_blocking(true, ec);
  // Larger buffers ride out bursts; the kernel may cap them, which is fine.
  ErrorCode ignored;
  ep->socket_.set_option(asio::socket_base::receive_buffer_size(kSocketBufferBytes), ignored);
  ep->socket_.set_option(asio::socket_base::send_buffer_size(kSocketBufferBytes), ignored);
  // Read back from the socket because a bind to port 0 lets the kernel choose the port.
  ep->local_ = ep->socket_.local_endpoint(ec);
  if (ec) return ec;
  ep->sender_.emplace(ep->socket_.native_handle());
  ep->receiver_.emplace(ep->socket_.native_handle());
  asio::co_spawn(ex, ep->receive_loop(), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      NETSTACK_ERROR(kLog, "receive loop ended by an exception: {}", x.what());
    } catch (...) {
      NETSTACK_ERROR(kLog, "receive loop ended by an exception");
    }
  });
  return ep;
}

Timestamp Endpoint::now() const {
  return static_cast<Timestamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Queued until the next flush of sender_; a full socket buffer drops the
// datagram, and QUIC's loss recovery resends.
void Endpoint::send(std::span<const std::uint8_t> data, const UdpEndpoint& to) {
  if (sender_) sender_->add(data, to);
}

std::span<std::uint8_t> Endpoint::room(std::size_t max) {
  // close() drops the sender. Without one, a packet is written into scratch_ and commit() discards
  // it, so callers need no check of their own.
  if (sender_) return sender_->room(max);
  scratch_.resize(max);
  return scratch_;
}

void Endpoint::commit(std::size_t len, const UdpEndpoint& to) {
  if (sender_) sender_->commit(len, to);
}

awaitable<void> Endpoint::receive_loop() {
  auto self = shared_from_this();
  Timestamp t = 0;
  // The handler is built once and sees t by reference; t is set after each wake-up, so all
  // datagrams of a burst carry the same arrival time.
  const UdpBatchReceiver::Handler handler = [this, &t](std::span<const std::uint8_t> d, const UdpEndpoint& from) {
    if (!closed_) on_datagram(d, from, t);
  };
  while (!closed_) {
    auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, use_nothrow);
    if (closed_) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      continue;
    }
    t = now();
    // ICMP errors and the like read as nothing: the next wait tries again.
    for (int i = 0; i < kReceiveBatches && !closed_; ++i) {
      // A batch that is not full means the socket has been drained. The bound on full batches
      // keeps a steady stream of datagrams from holding off the servicing below.
      if (receiver_->receive(handler) < UdpBatchReceiver::kMessages) break;
    }
    // Each touched connection is serviced once per burst: 20 datagrams for one connection leave
    // one entry in dirty_ and cause one flush. The flag is cleared first so that work arising
    // during service() can be scheduled again.
    for (auto& state : std::exchange(dirty_, {})) {
      state->flush_scheduled = false;
      service(*state);
    }
    // service() flushes for itself; this one sends version negotiation replies, which may belong
    // to no connection.
    if (sender_) sender_->flush();
  }
}

void Endpoint::on_datagram(std::span<const std::uint8_t> data, const UdpEndpoint& from, Timestamp t) {
  std::vector<std::uint8_t> reply;
  // The gate is asked before the handshake starts: a refused Initial costs
  // nothing but its parsing.
  std::optional<InboundGate::Permit> permit;
  // The permit stays in this frame until a connection exists to hold it. If the gate agrees but
  // route() creates nothing, it is destroyed on return.
  const auto ask_gate = [&] {
    permit = gate_->admit(multiaddr_of(from));
    return permit.has_value();
  };
  Demux::Admit admit;
  if (gate_) admit = [&ask_gate] { return ask_gate(); };  // small enough to need no allocation
  auto routed = demux_.route(data, local_, from, t, accepting_, reply, admit);
  if (!reply.empty()) send(reply, from);
  std::shared_ptr<ConnState> state;
  if (routed.created) {
    state = adopt(std::move(routed.created), Role::listener);
    state->permit = std::move(permit);
  } else if (routed.existing) {
    auto it = conns_.find(routed.existing);
    if (it == conns_.end()) return;
    state = it->second;
  } else {
    return;
  }
  // The flag is shared with schedule(): if a posted service() is already pending, that one handles
  // this datagram too.
  if (!state->flush_scheduled) {
    state->flush_scheduled = true;
    dirty_.push_back(std::move(state));
  }
}

std::shared_ptr<ConnState> Endpoint::adopt(std::unique_ptr<Connection> conn, Role role) {
  auto state = std::make_shared<ConnState>(ex_, shared_from_this(), std::move(conn), role, local_peer_);
  state->local_address = multiaddr_of(local_);
  state->remote_address = multiaddr_of(state->conn->remote());
  // Must be set before timer_loop() is spawned, since the loop ends as soon as it sees an
  // unregistered connection.
  state->registered = true;
  conns_.emplace(state->conn.get(), state);
  demux_.add(*state->conn);
  asio::co_spawn(ex_, timer_loop(state), asio::detached);
  return state;
}

// Holds the state but not the endpoint, so after each wait it tests registered before touching the
// endpoint. The timer starts without an expiry, so the first wait completes at once and the loop
// then takes up the connection's real time.
awaitable<void> Endpoint::timer_loop(std::shared_ptr<ConnState> state) {
  while (state->registered) {
    auto [ec] = co_await state->timer.async_wait(use_nothrow);
    if (!state->registered) break;
    if (ec) continue;  // set to an earlier time: wait for that
    state->timer_at = UINT64_MAX;
    const Timestamp t = now();
    // Example: the timer was set for 100 ms and later packets moved the expiry to 130 ms. At 100
    // ms nothing is due, and because timer_at is now UINT64_MAX, arm_timer() accepts 130 ms.
    if (state->conn->expiry() <= t) {
      state->conn->on_timer(t);
      service(*state);
    } else {
      // The connection's time moved later while the timer ran.
      arm_timer(*state);
    }
    // Nothing due: park until set again.
    if (state->timer_at == UINT64_MAX) state->timer.expires_at(asio::steady_timer::time_point::max());
  }
}

void Endpoint::arm_timer(ConnState& state) {
  // Setting the timer costs a system call, and the connection's time moves
  // with nearly every packet: the timer is moved only to an earlier time.
  // When it fires before the connection's time, timer_loop sets it again.
  const Timestamp expiry = state.conn->expiry();
  // timer_at starts at 0, so nothing is armed before timer_loop() has finished its first wait. An
  // expiry of UINT64_MAX is never armed.
  if (expiry >= state.timer_at) return;
  state.timer_at = expiry;
  state.timer.expires_at(to_time_point(expiry));
}

void Endpoint::schedule(const std::shared_ptr<ConnState>& state) {
  if (state->flush_scheduled || !state->registered) return;
  state->flush_scheduled = true;
  // Posted rather than run in place: service() may unregister the connection, and the caller may
  // be in the middle of a stream operation. The handler keeps endpoint and state alive until it
  // runs.
  asio::post(ex_, [self = shared_from_this(), state] {
    state->flush_scheduled = false;
    self->service(*state);
  });
}

void Endpoint::service(ConnState& state) {
  if (!state.registered) return;
  Connection& conn = *state.conn;
  const Timestamp t = now();
  conn.flush(static_cast<Connection::Sink&>(*this), t);
  while (auto e = conn.next_event()) {
    using Kind = ConnectionEvent::Kind;
    switch (e->kind) {
      case Kind::handshake_completed:
        state.remote_key = conn.peer();
        // Set before anyone is woken or the connection is queued, because QuicMuxedConnection
        // dereferences remote_peer and remote_key unchecked.
        if (state.remote_key) state.remote_peer = PeerId::from_public_key(*state.remote_key);
        if (state.role == Role::listener) {
          if (state.permit) state.permit->upgraded();
          // The backlog bounds connections that finished their handshake but were not yet
          // accepted. One that finishes after accepting stopped is closed here as well.
          if (accepting_ && accepted_.size() < config_.accept_backlog) {
            accepted_.push_back(state.shared_from_this());
            accept_signal_.notify();
          } else {
            conn.close(0, t);
          }
        }
        state.handshake.notify();
        break;
      case Kind::stream_opened:
        state.inbound.push_back(e->stream);
        state.accept.notify();
        break;
      case Kind::stream_readable:
        // A stream not yet accepted, or already dropped, has no handle here. No wake-up is lost,
        // as read_some() looks at the stream's state before it parks.
        if (auto it = state.streams.find(e->stream); it != state.streams.end()) it->second->wake_read();
        break;
      case Kind::stream_writable:
        if (auto it = state.streams.find(e->stream); it != state.streams.end()) it->second->wake_write();
        break;
      // Id changes need no step of their own: demux_.refresh() below re-reads the ids.
      case Kind::streams_available:
      case Kind::cid_added:
      case Kind::cid_removed:
        break;
    }
  }
  if (conn.closed()) {
    // Sends the CONNECTION_CLOSE, if any, then lets go of the connection.
    conn.flush(static_cast<Connection::Sink&>(*this), t);
    if (sender_) sender_->flush();
    state.handshake.notify();
    state.accept.notify();
    // Waking only cancels timers; the coroutines resume later from the executor, so the map does
    // not change during this loop. They then find the connection closed.
    for (auto& [id, s] : state.streams) {
      s->wake_read();
      s->wake_write();
    }
    // Unless the caller holds a reference, the state may be gone after this call, so nothing may
    // use it afterwards.
    unregister(state);
    return;
  }
  if (sender_) sender_->flush();
  demux_.refresh(conn);
  arm_timer(state);
}

void Endpoint::unregister(ConnState& state) {
  if (!state.registered) return;
  state.registered = false;
  state.timer.cancel();
  demux_.remove(*state.conn);
  auto keep = state.shared_from_this();  // the map may hold the last reference
  conns_.erase(state.conn.get());
  std::erase(accepted_, keep);
  state.permit.reset();
  // From here on the stream handles fail to lock the endpoint and stop scheduling work. The
  // connection itself stays in the state, so received data can still be read.
  state.endpoint.reset();
  // Comes last because it tests whether conns_ is empty and may close the whole endpoint.
  maybe_close();
}

awaitable<Result<std::shared_ptr<ConnState>>> Endpoint::dial(const UdpEndpoint& remote,
                                                             std::optional<PeerId> expected) {
  if (closed_) co_return netstack::Error::connection_closed;
  if (conns_.size() >= config_.max_connections) co_return netstack::Error::limit_exceeded;
  // Without an expected peer, every key passes this check.
  PeerCheck check = [expected](const PublicKey& key) { return !expected || expected->matches(key); };
  auto conn = Connection::dial(config_, tls_, secret_, local_, remote, std::move(check), now());
  if (!conn) co_return conn.error();
  auto state = adopt(std::move(*conn), Role::dialer);
  service(*state);
  while (!state->conn->handshake_completed() && !state->conn->closed()) {
    // A cancelled dial closes the half-open connection and services it at once, so that it does
    // not linger in conns_ and count against max_connections.
    if (!co_await state->handshake.wait()) {
      state->conn->close(0, now());
      service(*state);
      co_return netstack::Error::cancelled;
    }
  }
  if (state->conn->closed()) co_return state->conn->close_reason();
  state->handed_out = true;
  co_return state;
}

void Endpoint::set_accepting(bool accepting) {
  accepting_ = accepting;
  if (!accepting) {
    // Connections nobody has accepted yet are closed too. The queue is emptied first, and the
    // closing work is posted, so unregister() cannot alter the list being walked.
    for (auto& state : std::exchange(accepted_, {})) {
      state->conn->close(0, now());
      schedule(state);
    }
    // Lets a parked accept() see that accepting_ is false and return connection_closed.
    accept_signal_.notify();
    maybe_close();
  }
}

awaitable<Result<std::shared_ptr<ConnState>>> Endpoint::accept() {
  for (;;) {
    while (!accepted_.empty()) {
      auto state = std::move(accepted_.front());
      accepted_.pop_front();
      // A connection can close while it waits in the queue; it is passed over.
      if (state->conn->closed()) continue;
      state->handed_out = true;
      co_return state;
    }
    if (!accepting_ || closed_) co_return netstack::Error::connection_closed;
    if (!co_await accept_signal_.wait()) co_return netstack::Error::cancelled;
  }
}

void Endpoint::set_keep_open(bool keep) {
  keep_open_ = keep;
  maybe_close();
}

// Called wherever one of the three conditions may have become true. An endpoint used for a single
// dial, with neither flag set, therefore closes when that connection ends.
void Endpoint::maybe_close() {
  if (!accepting_ && !keep_open_ && conns_.empty()) close();
}

void Endpoint::close() {
  if (closed_) return;
  // Set first so that a nested call returns at once. The order below matters: connections write
  // their last packets into sender_, the sender is flushed and dropped, and only then is the
  // socket closed, which also ends the wait in receive_loop().
  closed_ = true;
  accepting_ = false;
  accept_signal_.notify();
  for (auto& [conn, state] : std::exchange(conns_, {})) {
    state->conn->close(0, now());
    state->conn->flush(static_cast<Connection::Sink&>(*this), now());
    state->registered = false;
    state->timer.cancel();
    state->handshake.notify();
    state->accept.notify();
    for (auto& [id, s] : state->streams) {
      s->wake_read();
      s->wake_write();
    }
    demux_.remove(*state->conn);
    state->permit.reset();
    state->endpoint.reset();
  }
  // The descriptor's number may be reused once closed.
  if (sender_) sender_->flush();
  sender_.reset();
  ErrorCode ignored;
  socket_.close(ignored);
}

std::optional<UdpEndpoint> udp_endpoint_of(const Multiaddr& addr) {
  const auto& cs = addr.components();
  std::size_t n = cs.size();
  if (n > 0 && cs[n - 1].proto() == Proto::p2p) --n;
  // Checking the count first makes the indexing safe. A trailing p2p component was taken off
  // above, so four components ending in p2p count as three.
  if (n != 3 || cs[1].proto() != Proto::udp || cs[2].proto() != Proto::quic_v1) return std::nullopt;
  if (cs[1].value.size() != 2) return std::nullopt;
  // The port is stored in network byte order: bytes 0x0F 0xA1 give 15 * 256 + 161 = 4001.
  const auto port = static_cast<unsigned short>((cs[1].value[0] << 8) | cs[1].value[1]);
  if (cs[0].proto() == Proto::ip4 && cs[0].value.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(cs[0].value.begin(), cs[0].value.end(), b.begin());
    return UdpEndpoint(asio::ip::address_v4(b), port);
  }
  if (cs[0].proto() == Proto::ip6 && cs[0].value.size() == 16) {
    asio::ip::address_v6::bytes_type b;
    std::copy(cs[0].value.begin(), cs[0].value.end(), b.begin());
    return UdpEndpoint(asio::ip::address_v6(b), port);
  }
  return std::nullopt;
}

Multiaddr multiaddr_of(const UdpEndpoint& ep) {
  return Multiaddr::from_ip_port(ep.address().to_string(), ep.port(), Proto::udp).with(Proto::quic_v1);
}

}  // namespace netstack::quic

/*
 * Reaches peers through relays and takes the circuits that relays open to us. Outgoing dials go
 * from RelayTransport to dial_circuit(), which finds or makes a direct connection to the relay,
 * asks it for a circuit and upgrades the stream. For listening, listen_circuit() registers a
 * ListenerState and reservation_loop() keeps the reservation alive, while serve_stop() answers the
 * relay's stop streams and queues the upgraded connections for accept(). finish_listener() is the
 * one place that ends a listener. Transport, listeners and suspended coroutines reach the client
 * through Shared, whose pointer is cleared when the client is destroyed.
 */
#include "netstack/protocols/relay/relay_client.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>

#include "netstack/core/log.h"
#include "netstack/protocols/relay/relay_protocol.h"
#include "netstack/transport/inbound_gate.h"

// g++ 12 misreads Asio's coroutine frame allocator in serve_stop (a false
// -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "netstack/swarm/swarm.h"

namespace netstack::relay {
namespace {

constexpr const char* kLog = "netstack::relay";

// Time allowed for reaching a relay we are not connected to (the swarm's own
// dial ends after kConnectionUpgradeTimeout per address; this is the outer
// bound).
constexpr std::chrono::seconds kRelayConnectTimeout{20};

using ReadyChannel = asio::experimental::channel<void(ErrorCode, MuxedConnectionPtr)>;
using Signal = asio::experimental::channel<void(ErrorCode)>;

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

bool is_relayed(const Multiaddr& a) { return a.has(Proto::p2p_circuit); }

}  // namespace

// Splits the address at its single /p2p-circuit: /p2p/R/p2p-circuit/p2p/D has the circuit at index
// 1, giving relay R, relay address /p2p/R and destination D. Without the last part the destination
// stays empty, which marks an address to listen on rather than to dial.
Result<CircuitAddress> parse_circuit_address(const Multiaddr& addr) {
  const auto& c = addr.components();
  std::size_t circuit = c.size();
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (c[i].opaque) return Error::bad_address;
    if (c[i].proto() != Proto::p2p_circuit) continue;
    if (circuit != c.size()) return Error::bad_address;  // a second /p2p-circuit
    circuit = i;
  }
  // The checks run in this order so that `circuit - 1` is used only for an index of at least 1.
  // The component just before the circuit has to name the relay.
  if (circuit == c.size() || circuit == 0 || c[circuit - 1].proto() != Proto::p2p) return Error::bad_address;
  auto relay = PeerId::from_bytes(c[circuit - 1].value);
  if (!relay) return Error::bad_address;
  CircuitAddress out{Multiaddr(), std::move(*relay), std::nullopt};
  for (std::size_t i = 0; i < circuit; ++i) out.relay_address = out.relay_address.with(c[i].proto(), c[i].value);
  const std::size_t rest = c.size() - circuit - 1;
  if (rest == 1) {
    if (c.back().proto() != Proto::p2p) return Error::bad_address;
    auto dest = PeerId::from_bytes(c.back().value);
    if (!dest) return Error::bad_address;
    out.destination = std::move(*dest);
  } else if (rest > 1) {
    return Error::bad_address;
  }
  return out;
}

// Waits three quarters of the time left, held between the two configured bounds. A reservation
// that has already expired gets the shortest delay, and if the bounds are crossed the minimum
// wins.
Duration renewal_delay(std::uint64_t expire, std::uint64_t now, const ClientConfig& config) {
  const Duration least = config.min_renewal_delay;
  const Duration most = std::max(least, config.max_renewal_delay);
  if (expire <= now) return least;
  // For 3600 s left the wait below is 2700 s; for 7 s it is 3 + 2 = 5 s, rounded down from 5.25.
  const std::uint64_t left = expire - now;
  // Three quarters of `left` without overflow, compared in seconds before
  // anything is converted to the clock's finer unit.
  const std::uint64_t wait = left / 4 * 3 + left % 4 * 3 / 4;
  const auto most_seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(most).count());
  if (wait >= most_seconds) return most;
  return std::max<Duration>(least, std::chrono::seconds(static_cast<std::int64_t>(wait)));
}

// Lets the transport reach the client while it lives.
struct Client::Shared {
  Client* client = nullptr;
};

// State of one listener, shared by the RelayListener, the reservation loop, `listeners_` and the
// stop handlers in progress, so it outlives whichever of them ends first.
struct Client::ListenerState {
  ListenerState(const Executor& ex, CircuitAddress a)
      : address(std::move(a)),
        circuit_address(address.relay_address.with(Proto::p2p_circuit)),
        ready(ex, kAcceptBacklog),
        stop(ex, 1) {}
  CircuitAddress address;
  Multiaddr circuit_address;  // what the listener reports once reserved
  ReadyChannel ready;
  // Room for one signal, so that a stop sent while the loop is not sleeping is kept and cuts its
  // next sleep short.
  Signal stop;
  Listener::AddressHandler on_address;
  std::shared_ptr<InboundGate> gate;  // the swarm's bound on inbound handshakes
  bool reserved = false;
  bool closed = false;
  ErrorCode cause;
  // The reservation's hop stream, kept (closed) so that the relay connection
  // counts as in use for as long as the reservation holds.
  StreamPtr keep_alive;
};

class RelayListener final : public Listener {
 public:
  RelayListener(std::shared_ptr<Client::Shared> shared, std::shared_ptr<Client::ListenerState> state)
      : shared_(std::move(shared)), state_(std::move(state)) {}
  ~RelayListener() override { close(); }

  const Multiaddr& local_address() const override { return state_->reserved ? state_->circuit_address : empty_; }
  void set_address_handler(AddressHandler handler) override { state_->on_address = std::move(handler); }
  void set_inbound_gate(std::shared_ptr<InboundGate> gate) override { state_->gate = std::move(gate); }

  awaitable<Result<MuxedConnectionPtr>> accept() override {
    auto state = state_;
    auto [ec, conn] = co_await state->ready.async_receive(use_nothrow);
    if (ec) co_return state->cause ? state->cause : ErrorCode(Error::listener_closed);
    co_return std::move(conn);
  }

  void close() override {
    if (shared_->client) shared_->client->finish_listener(state_, Error::listener_closed);
  }

 private:
  std::shared_ptr<Client::Shared> shared_;
  std::shared_ptr<Client::ListenerState> state_;
  Multiaddr empty_;
};

// Hands circuit addresses to the client and tells the two uses apart by the destination: present
// means dial, absent means listen. Once the client is gone, both calls end with `cancelled`.
class RelayTransport final : public Transport {
 public:
  explicit RelayTransport(std::shared_ptr<Client::Shared> shared) : shared_(std::move(shared)) {}

  bool can_dial(const Multiaddr& addr) const override {
    auto a = parse_circuit_address(addr);
    return a && a->destination;
  }
  bool can_listen(const Multiaddr& addr) const override {
    auto a = parse_circuit_address(addr);
    return a && !a->destination;
  }
  awaitable<Result<MuxedConnectionPtr>> dial(const Multiaddr& addr) override {
    auto shared = shared_;
    if (!shared->client) co_return netstack::Error::cancelled;
    co_return co_await shared->client->dial_circuit(addr);
  }
  Result<ListenerPtr> listen(const Multiaddr& addr) override {
    if (!shared_->client) return netstack::Error::cancelled;
    return shared_->client->listen_circuit(addr);
  }

 private:
  std::shared_ptr<Client::Shared> shared_;
};

Client::Client(ClientConfig config) : config_(config), shared_(std::make_shared<Shared>()) {
  shared_->client = this;
}

Client::~Client() { shared_->client = nullptr; }

// Has to be called before the first dial or listen: both give `cancelled` while `upgrade_` is
// unset.
TransportPtr Client::make_transport(std::shared_ptr<const UpgradeConfig> upgrade) {
  upgrade_ = std::move(upgrade);
  return std::make_unique<RelayTransport>(shared_);
}

std::vector<PeerId> Client::reserved_relays() const {
  std::vector<PeerId> out;
  for (const auto& [peer, state] : listeners_)
    if (state->reserved && !state->closed) out.push_back(peer);
  return out;
}

// Hands one outcome to every coroutine waiting in connection_to() for this peer. The list leaves
// the map first, so a waiter that registers later starts a new one.
void Client::wake_waiters(const PeerId& peer, ErrorCode ec, ConnectionId id) {
  auto it = waiters_.find(peer);
  if (it == waiters_.end()) return;
  auto list = std::move(it->second);
  waiters_.erase(it);
  for (auto& w : list) w->try_send(ec, id);
}

void Client::on_connection_established(const ConnectionInfo& info, std::size_t) {
  // A connection that itself runs through a relay does not count, as connection_to() looks for a
  // direct one.
  if (!is_relayed(info.remote_address)) wake_waiters(info.peer, {}, info.id);
}

void Client::on_dial_failure(const std::optional<PeerId>& peer, ErrorCode error) {
  // An empty error would look like success to the waiter and hand it an empty id, so it is
  // replaced. A failure without a peer cannot be matched to a waiter.
  if (peer) wake_waiters(*peer, error ? error : ErrorCode(Error::relay_unreachable), {});
}

void Client::on_connection_closed(const ConnectionInfo& info, std::size_t remaining) {
  if (remaining > 0) return;
  auto it = listeners_.find(info.peer);
  if (it != listeners_.end()) {
    NETSTACK_DEBUG(kLog, "connection to relay {} ended, closing its listener", info.peer.to_base58());
    finish_listener(it->second, netstack::Error::connection_closed);
  }
}

// Ends a listener once; later calls return early, so the first cause is the one accept() reports.
// Closing `ready` ends a waiting accept(), and the stop signal ends the sleep in
// reservation_loop().
void Client::finish_listener(const std::shared_ptr<ListenerState>& state, ErrorCode cause) {
  if (state->closed) return;
  state->closed = true;
  state->cause = cause;
  state->keep_alive.reset();
  state->ready.close();
  state->stop.try_send(ErrorCode{});
  auto it = listeners_.find(state->address.relay);
  // The erase comes last because `state` may refer to the very map element it destroys, as in the
  // call from on_connection_closed().
  if (it != listeners_.end() && it->second == state) listeners_.erase(it);
}

awaitable<Result<ConnectionId>> Client::connection_to(const PeerId& relay, const Multiaddr& relay_address) {
  Swarm* sw = swarm();
  if (!sw) co_return netstack::Error::cancelled;
  bool any = false;
  for (auto id : sw->connections_to(relay)) {
    any = true;
    if (auto info = sw->connection_info(id); info && !is_relayed(info->remote_address)) co_return id;
  }
  // One slot of buffer keeps an outcome that arrives before the receive below starts; the waiter
  // is registered ahead of the dial for the same reason.
  auto waiter = std::make_shared<ConnWaiter>(co_await asio::this_coro::executor, 1);
  waiters_[relay].push_back(waiter);
  DialOptions options;
  options.peer = relay;
  // A bare /p2p/R leaves the addresses to the other behaviours.
  if (relay_address.components().size() > 1) options.addresses.push_back(relay_address);
  // With `any` set the connections we have are all relayed, and the dial must go out despite them.
  options.only_if_disconnected = !any;
  if (auto d = sw->dial(std::move(options)); !d) {
    // After a refusal there is nothing to wait for, so this waiter is taken out; others waiting
    // for the same relay keep their place.
    auto& list = waiters_[relay];
    list.erase(std::remove(list.begin(), list.end(), waiter), list.end());
    if (list.empty()) waiters_.erase(relay);
    co_return Error::relay_unreachable;
  }
  auto r = co_await with_timeout(kRelayConnectTimeout, [](std::shared_ptr<ConnWaiter> w) -> awaitable<Result<ConnectionId>> {
    auto [ec, id] = co_await w->async_receive(use_nothrow);
    if (ec) co_return ec;
    co_return id;
  }(waiter));
  if (!r) {
    NETSTACK_DEBUG(kLog, "relay {} unreachable: {}", relay.to_base58(), r.error().message());
    co_return Error::relay_unreachable;
  }
  co_return r;
}

// Wraps the raw stream so that the relay's limits are watched. The guard is built first because it
// needs the executor of `raw`, which is empty after the move into CircuitStream. The callback
// holds a weak pointer and checks the client, as a circuit can outlast it.
StreamPtr Client::make_circuit(StreamPtr raw, std::optional<Limit> limit, PeerId relay, PeerId peer) {
  std::weak_ptr<Shared> weak = shared_;
  auto guard = std::make_shared<CircuitGuard>(raw->get_executor(), limit,
                                              [weak, relay, peer](LimitKind kind) {
                                                auto shared = weak.lock();
                                                if (!shared || !shared->client) return;
                                                NETSTACK_DEBUG(kLog, "circuit with {} via {} reached the relay's {} limit",
                                                               peer.to_base58(), relay.to_base58(),
                                                               kind == LimitKind::data ? "data" : "time");
                                                shared->client->emit(CircuitLimitReached{relay, peer, kind});
                                              });
  auto stream = std::make_unique<CircuitStream>(std::move(raw), guard);
  // Writes check the data limit themselves; a time limit needs a task of its own, which can report
  // it while no read or write is running.
  if (limit && limit->duration && swarm()) swarm()->spawn(guard->watch_duration(), "relay circuit time limit");
  return stream;
}

awaitable<Result<MuxedConnectionPtr>> Client::dial_circuit(Multiaddr addr) {
  auto parsed = parse_circuit_address(addr);
  if (!parsed || !parsed->destination) co_return Error::bad_address;
  Swarm* sw = swarm();
  if (!sw || !upgrade_) co_return netstack::Error::cancelled;
  const PeerId relay = parsed->relay;
  const PeerId destination = *parsed->destination;
  if (destination == sw->local_peer_id() || relay == sw->local_peer_id()) co_return netstack::Error::local_peer;
  auto conn = co_await connection_to(relay, parsed->relay_address);
  if (!conn) co_return conn.error();
  auto shared = shared_;
  // Declared outside `run` because the event at the end reports it too.
  std::optional<Limit> limit;
  auto run = [&]() -> awaitable<Result<MuxedConnectionPtr>> {
    const std::vector<std::string> protocols{std::string(kHopProtocolId)};
    auto s = co_await sw->open_stream(*conn, protocols, true, false);
    if (!s) co_return s.error();
    auto granted = co_await request_circuit(**s, destination);
    if (!granted) {
      (*s)->reset();
      co_return granted.error();
    }
    limit = *granted;
    // The relay connection may have closed by now; the local address is then left empty.
    Multiaddr local = sw->connection_info(*conn) ? sw->connection_info(*conn)->local_address : Multiaddr();
    Multiaddr remote = parsed->relay_address.with(Proto::p2p_circuit).with_peer_id(destination);
    StreamPtr circuit = make_circuit(std::move(*s), limit, relay, destination);
    co_return co_await upgrade_outbound(std::move(circuit), *upgrade_, std::move(local), std::move(remote),
                                        destination);
  };
  // One time limit covers opening the stream, the relay's answer and the upgrade together;
  // connection_to() has its own.
  auto r = co_await with_timeout(kConnectionUpgradeTimeout, run());
  if (!shared->client) co_return netstack::Error::cancelled;
  if (!r) {
    NETSTACK_DEBUG(kLog, "circuit to {} via {} failed: {}", destination.to_base58(), relay.to_base58(),
                   r.error().message());
    co_return r.error();
  }
  emit(OutboundCircuitEstablished{relay, destination, limit});
  co_return r;
}

// Returns a listener before any reservation exists; the outcome comes later, through the address
// handler or accept(). There can be one listener per relay, because `listeners_` is keyed by the
// relay and serve_stop() finds the listener by it.
Result<ListenerPtr> Client::listen_circuit(const Multiaddr& addr) {
  auto parsed = parse_circuit_address(addr);
  if (!parsed || parsed->destination) return Error::bad_address;
  Swarm* sw = swarm();
  if (!sw || !upgrade_) return netstack::Error::cancelled;
  if (parsed->relay == sw->local_peer_id()) return netstack::Error::local_peer;
  if (listeners_.count(parsed->relay)) return Error::already_listening;
  auto state = std::make_shared<ListenerState>(sw->get_executor(), std::move(*parsed));
  // Registered before the loop is spawned, so that finish_listener() and a second listen for the
  // same relay find it. The key is read from `state`, as `parsed` has been moved from.
  listeners_.emplace(state->address.relay, state);
  sw->spawn(reservation_loop(state), "relay reservation");
  return ListenerPtr(std::make_unique<RelayListener>(shared_, state));
}

// Each turn finds a connection to the relay, reserves over a new hop stream and sleeps until the
// renewal is due. A failed connection or request ends the listener with that error rather than
// being retried.
awaitable<void> Client::reservation_loop(std::shared_ptr<ListenerState> state) {
  auto shared = shared_;
  const PeerId relay = state->address.relay;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool renewal = false;
  while (!state->closed) {
    Swarm* sw = swarm();
    if (!sw) co_return;
    auto conn = co_await connection_to(relay, state->address.relay_address);
    if (!shared->client || state->closed) co_return;
    if (!conn) {
      finish_listener(state, conn.error());
      co_return;
    }
    // Declared outside `run` so that it is still at hand to be reset when the request times out.
    StreamPtr hop;
    auto run = [&]() -> awaitable<Result<ReservationGrant>> {
      const std::vector<std::string> protocols{std::string(kHopProtocolId)};
      auto s = co_await sw->open_stream(*conn, protocols, true, false);
      if (!s) co_return s.error();
      hop = std::move(*s);
      co_return co_await request_reservation(*hop);
    };
    auto grant = co_await with_timeout(kRequestTimeout, run());
    if (!shared->client || state->closed) co_return;
    if (!grant) {
      NETSTACK_WARN(kLog, "reservation {}with {} failed: {}", renewal ? "renewal " : "", relay.to_base58(),
                    grant.error().message());
      if (hop) hop->reset();
      finish_listener(state, grant.error());
      co_return;
    }
    co_await hop->close();
    state->keep_alive = std::move(hop);
    const Duration delay = renewal_delay(grant->reservation.expire, unix_now(), config_);
    NETSTACK_DEBUG(kLog, "reservation with {} granted; renewing in {} s", relay.to_base58(),
                   std::chrono::duration_cast<std::chrono::seconds>(delay).count());
    // The address is announced at the first grant and not again on renewals.
    if (!state->reserved) {
      state->reserved = true;
      if (state->on_address) state->on_address(state->circuit_address, true);
    }
    emit(ReservationAccepted{relay, renewal, grant->limit});
    renewal = true;
    // Sleep until the renewal, unless the listener ends first.
    timer.expires_after(delay);
    using namespace boost::asio::experimental::awaitable_operators;
    // Whichever finishes first cancels the other. After a stop the loop condition sees `closed`
    // and ends.
    co_await (timer.async_wait(use_nothrow_awaitable) || state->stop.async_receive(use_nothrow_awaitable));
  }
}

void Client::on_inbound_stream(const ConnectionInfo& info, StreamPtr stream) {
  if (swarm()) swarm()->spawn(serve_stop(info, std::move(stream)), "relay stop");
}

// Takes one circuit from a relay: reads the request, checks it against the listener, gets a
// permit, answers OK, upgrades, checks the peer and queues the connection. A missing reservation
// or permit is answered with a status before the stream closes; after the OK, a failure just ends
// the circuit.
awaitable<void> Client::serve_stop(ConnectionInfo info, StreamPtr stream) {
  auto shared = shared_;
  auto request = co_await with_timeout(kRequestTimeout, read_stop_request(*stream));
  if (!shared->client) co_return;
  if (!request) {
    NETSTACK_DEBUG(kLog, "stop request from {} refused: {}", info.peer.to_base58(), request.error().message());
    co_await stream->close();
    co_return;
  }
  // The lookup uses the peer that opened the stream, so a circuit is taken only from a relay where
  // we hold a reservation, and over a direct connection.
  auto it = listeners_.find(info.peer);
  if (it == listeners_.end() || !it->second->reserved || it->second->closed || is_relayed(info.remote_address) ||
      !upgrade_) {
    NETSTACK_DEBUG(kLog, "circuit from {} via {} refused: no reservation", request->source.to_base58(),
                   info.peer.to_base58());
    co_await with_timeout(kRequestTimeout, answer_stop_request(*stream, Status::no_reservation));
    co_await stream->close();
    co_return;
  }
  // Held by value, since the map entry can go during the waits below.
  auto state = it->second;
  const PeerId source = request->source;
  Multiaddr remote = state->circuit_address.with_peer_id(source);
  std::optional<InboundGate::Permit> permit;
  if (state->gate) {
    // Asked before the OK, so that a full gate refuses the circuit with a status instead of
    // cutting it off later.
    permit = state->gate->admit(remote);
    if (!permit) {
      co_await with_timeout(kRequestTimeout, answer_stop_request(*stream, Status::resource_limit_exceeded));
      co_await stream->close();
      co_return;
    }
  }
  if (auto a = co_await with_timeout(kRequestTimeout, answer_stop_request(*stream, Status::ok)); !a) {
    stream->reset();
    co_return;
  }
  StreamPtr circuit = make_circuit(std::move(stream), request->limit, info.peer, source);
  auto conn = co_await with_timeout(kConnectionUpgradeTimeout,
                                    upgrade_inbound(std::move(circuit), *upgrade_, state->circuit_address, remote));
  if (!shared->client) co_return;
  if (!conn) {
    NETSTACK_DEBUG(kLog, "circuit from {} failed to upgrade: {}", source.to_base58(), conn.error().message());
    co_return;
  }
  // The source in the request is the relay's word; the upgraded connection tells which peer is at
  // the other end, and a mismatch is closed.
  if ((*conn)->remote_peer() != source) {
    NETSTACK_WARN(kLog, "circuit via {} announced {} but authenticated {}", info.peer.to_base58(), source.to_base58(),
                  (*conn)->remote_peer().to_base58());
    co_await (*conn)->close();
    co_return;
  }
  // The listener ended during the upgrade, so nobody would accept this connection.
  if (state->closed) {
    co_await (*conn)->close();
    co_return;
  }
  MuxedConnectionPtr ready = std::move(*conn);
  if (permit) {
    permit->upgraded();
    ready = hold_permit(std::move(ready), std::move(*permit));
  }
  // Waits while the backlog is full; on an error, such as the listener closing meanwhile, no event
  // is sent.
  auto [ec] = co_await state->ready.async_send(ErrorCode{}, std::move(ready), use_nothrow);
  if (ec || !shared->client) co_return;
  emit(InboundCircuitEstablished{info.peer, source, request->limit});
}

}  // namespace netstack::relay

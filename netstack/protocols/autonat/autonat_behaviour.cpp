/*
 * Runs both sides of AutoNAT on one swarm. As a client, probe_loop repeatedly picks a connected
 * server, asks it to dial our addresses back and feeds the outcome to client_, which holds the NAT
 * status. As a server, each inbound stream passes through serve, answer and dial_back. The swarm's
 * connection and dial-failure callbacks finish a dial-back by sending to the waiter stored in
 * dial_backs_ under the client's peer id. Coroutines can outlive the object, so they hold a copy
 * of alive_ and check it after waits before using members again.
 */
#include "netstack/protocols/autonat/autonat_behaviour.h"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>

#include "netstack/core/log.h"
#include "netstack/protocols/autonat/autonat_address.h"
#include "netstack/swarm/swarm.h"

namespace netstack::autonat {
namespace {

constexpr const char* kLog = "netstack::autonat";

bool contains(const std::vector<Multiaddr>& v, const Multiaddr& a) { return std::find(v.begin(), v.end(), a) != v.end(); }

// The address with its leading IP and any /p2p/ left out: what a server
// keeps of the address it dialled.
std::vector<MultiaddrComponent> tail_of(const Multiaddr& a) {
  std::vector<MultiaddrComponent> out;
  const auto& c = a.components();
  for (std::size_t i = 1; i < c.size(); ++i)
    if (c[i].proto() != Proto::p2p) out.push_back(c[i]);
  return out;
}

// Whether a server's answer names one of the addresses we asked about.
bool was_probed(const Multiaddr& answer, const std::vector<Multiaddr>& probed) {
  if (!ip_of(answer)) return false;
  const auto tail = tail_of(answer);
  return std::any_of(probed.begin(), probed.end(), [&](const Multiaddr& p) { return tail_of(p) == tail; });
}

DialResponse refusal(ResponseStatus status, std::string text) { return DialResponse{status, std::move(text), {}}; }

}  // namespace

Behaviour::Behaviour(Config config)
    : config_(config), client_(config_, Clock::now()), server_(config_), alive_(std::make_shared<bool>(true)) {}

// Suspended coroutines share this flag, so they see false when they resume and leave without
// touching the destroyed object.
Behaviour::~Behaviour() { *alive_ = false; }

void Behaviour::start() {
  // Several callbacks call this. Until a swarm is attached it does nothing and leaves started_
  // false, so a later call can still start the single probe loop.
  if (started_ || !swarm()) return;
  started_ = true;
  swarm()->spawn(probe_loop(), "autonat probes");
}

void Behaviour::on_new_listen_address(const Multiaddr&) { start(); }

void Behaviour::on_connection_established(const ConnectionInfo& info, std::size_t) {
  start();
  // Only a direct connection that we dialled can prove a dial-back; one the client opened to us
  // says nothing about its reachability.
  if (info.role != Role::dialer || is_relayed(info.remote_address)) return;
  auto it = dial_backs_.find(info.peer);
  if (it == dial_backs_.end()) return;
  // dial_back stores its addresses without the peer id, so it is removed here too or the
  // comparison would fail.
  const Multiaddr remote = info.remote_address.without_peer_id();
  if (!contains(it->second.addresses, remote)) return;
  it->second.waiter->try_send(ErrorCode{}, info.id, remote);
}

void Behaviour::on_dial_failure(const std::optional<PeerId>& peer, ErrorCode error) {
  if (!peer) return;
  auto it = dial_backs_.find(*peer);
  // A zero error is replaced, because dial_back reads a zero code as success and would report the
  // empty address as reached.
  if (it != dial_backs_.end()) it->second.waiter->try_send(error ? error : ErrorCode(Error::dial_error), ConnectionId{}, Multiaddr());
}

// ---- client ----

awaitable<void> Behaviour::probe_loop() {
  auto alive = alive_;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The deadline is read again each round, after probe has given its outcome to client_.
    timer.expires_at(client_.next_probe_at());
    auto [ec] = co_await timer.async_wait(use_nothrow);
    if (ec || !*alive || !swarm()) co_return;
    co_await probe();
    if (!*alive) co_return;
  }
}

std::vector<PeerId> Behaviour::server_candidates() const {
  std::vector<PeerId> out;
  if (!config_.use_connected || !swarm()) return out;
  for (const auto& c : swarm()->connections()) {
    if (is_relayed(c.remote_address)) continue;
    // Drops only addresses with a non-global IP; one without an IP, such as a DNS name, still
    // qualifies. The server's check in answer is stricter and requires a global IP.
    if (config_.only_global_ips && is_private(c.remote_address)) continue;
    // A peer with several connections is listed once.
    if (std::find(out.begin(), out.end(), c.peer) == out.end()) out.push_back(c.peer);
  }
  return out;
}

std::vector<Multiaddr> Behaviour::probe_addresses() const {
  std::vector<Multiaddr> out;
  if (!swarm()) return out;
  auto add = [&](const Multiaddr& a) {
    if (out.size() >= config_.max_peer_addresses || !ip_of(a) || is_relayed(a)) return;
    Multiaddr m = a.without_peer_id();
    if (!contains(out, m)) out.push_back(std::move(m));
  };
  // External addresses go first, so the limit cuts listen addresses before them: with a limit of
  // 16, 12 external and 10 distinct listen addresses leave room for 4 of the latter.
  for (const auto& a : swarm()->external_addresses()) add(a);
  for (const auto& a : swarm()->listen_addresses()) add(a);
  return out;
}

awaitable<void> Behaviour::probe() {
  auto alive = alive_;
  const auto now = Clock::now();
  auto server = client_.select_server(server_candidates(), now);
  std::vector<Multiaddr> addresses = probe_addresses();
  // Stays Unknown unless the probe proves something, and is still passed to client_ when no server
  // or address was found.
  NatStatus outcome = Unknown{};
  if (!server) {
    emit(OutboundProbeError{std::nullopt, Error::no_server});
  } else if (addresses.empty()) {
    emit(OutboundProbeError{std::nullopt, Error::no_addresses});
  } else {
    emit(OutboundProbeRequest{*server});
    // ask gets its own copy of the addresses; ours is needed afterwards to check the answer.
    auto r = co_await with_timeout(config_.timeout, ask(*server, addresses));
    if (!*alive) co_return;
    if (r && r->status == ResponseStatus::ok && r->address && was_probed(*r->address, addresses)) {
      emit(OutboundProbeResponse{*server, *r->address});
      outcome = Public{*r->address};
    } else {
      ErrorCode error;
      if (!r) error = r.error();
      else if (r->status == ResponseStatus::ok) error = Error::malformed_message;  // an address we never named
      else error = error_for_status(r->status);
      NETSTACK_DEBUG(kLog, "probe with {} failed: {}", server->to_base58(), error.message());
      emit(OutboundProbeError{*server, error});
      // Only a failed dial-back counts as evidence of a NAT. Refusals, timeouts and malformed
      // answers leave the outcome Unknown.
      if (error == Error::dial_error) outcome = Private{};
    }
  }
  auto change = client_.on_outcome(outcome, Clock::now());
  if (change) {
    NETSTACK_INFO(kLog, "NAT status changed from {} to {}", to_string(change->old_status),
                  to_string(change->new_status));
    emit(std::move(*change));
  }
  // The address is announced only when the current status equals this probe's outcome, so a Public
  // result that client_ has not adopted adds nothing.
  if (auto* p = std::get_if<Public>(&client_.status()); p && outcome == client_.status() && swarm())
    swarm()->add_external_address(p->address);
}

awaitable<Result<DialResponse>> Behaviour::ask(PeerId server, std::vector<Multiaddr> addresses) {
  Swarm* sw = swarm();
  std::optional<ConnectionId> conn;
  // The connection is looked up again by peer, skipping relayed ones; with several direct
  // connections the last listed is used.
  for (const auto& c : sw->connections())
    if (c.peer == server && !is_relayed(c.remote_address)) conn = c.id;
  if (!conn) co_return netstack::Error::connection_closed;
  const std::vector<std::string> protocols{std::string(kProtocolId)};
  auto s = co_await sw->open_stream(*conn, protocols, false, true);
  if (!s) co_return s.error();
  StreamPtr stream = std::move(*s);
  // Built before the co_await: g++ 12 mishandles such temporaries in it.
  const Bytes request = encode(DialRequest{sw->local_peer_id(), std::move(addresses)});
  if (auto w = co_await write_length_prefixed(*stream, request); !w) {
    stream->reset();
    co_return w.error();
  }
  auto body = co_await read_length_prefixed(*stream, kMaxMessageSize);
  co_await stream->close();
  // A reply over kMaxMessageSize is reported as malformed; other read errors pass through
  // unchanged.
  if (!body) co_return body.error() == netstack::Error::limit_exceeded ? ErrorCode(Error::malformed_message) : body.error();
  co_return decode_response(*body);
}

// ---- server ----

void Behaviour::on_inbound_stream(const ConnectionInfo& info, StreamPtr stream) {
  start();
  // serve takes info and the stream by value, so both live in its frame after this callback
  // returns.
  if (swarm()) swarm()->spawn(serve(info, std::move(stream)), "autonat server");
}

awaitable<void> Behaviour::serve(ConnectionInfo info, StreamPtr stream) {
  auto alive = alive_;
  auto body = co_await with_timeout(config_.timeout, read_length_prefixed(*stream, kMaxMessageSize));
  if (!*alive) co_return;
  DialResponse response;
  if (!body) {
    // An oversized or malformed request still gets a bad_request reply. After any other failure,
    // such as a timeout, the stream is reset without one.
    if (body.error() != netstack::Error::limit_exceeded && body.error() != netstack::Error::malformed) {
      stream->reset();
      co_return;
    }
    response = refusal(ResponseStatus::bad_request, "malformed request");
    emit(InboundProbeError{info.peer, Error::bad_request});
  } else {
    response = co_await answer(info, *body);
    if (!*alive) co_return;
  }
  const Bytes reply = encode(response);
  auto w = co_await with_timeout(config_.timeout, write_length_prefixed(*stream, reply));
  if (w) co_await stream->close();
  else stream->reset();
}

awaitable<DialResponse> Behaviour::answer(const ConnectionInfo& info, BytesView body) {
  auto refuse = [&](ResponseStatus status, const char* why) {
    NETSTACK_DEBUG(kLog, "probe from {} refused: {}", info.peer.to_base58(), why);
    emit(InboundProbeError{info.peer, error_for_status(status)});
    return refusal(status, why);
  };
  auto request = decode_request(body);
  if (!request) co_return refuse(ResponseStatus::bad_request, "malformed request");
  if (request->peer != info.peer) co_return refuse(ResponseStatus::bad_request, "peer id mismatch");
  if (is_relayed(info.remote_address)) co_return refuse(ResponseStatus::dial_refused, "relayed connection");
  if (config_.only_global_ips && !is_global(info.remote_address))
    co_return refuse(ResponseStatus::dial_refused, "not observed at a global address");
  // Admission comes after the checks on identity and address, so requests refused there never
  // reach server_. Once admitted, a request must be paired with finish on the paths below while
  // the object is alive.
  if (!server_.admit(info.peer, Clock::now())) co_return refuse(ResponseStatus::dial_refused, "too many requests");
  auto addresses = dial_back_addresses(info.peer, request->addresses, info.remote_address, config_.max_peer_addresses);
  if (addresses.empty()) {
    server_.finish(info.peer);
    co_return refuse(ResponseStatus::dial_refused, "no dialable addresses");
  }
  emit(InboundProbeRequest{info.peer, addresses});
  auto alive = alive_;
  // The timeout covers the whole dial-back, and any failure, timeout included, is answered as
  // dial_error.
  auto reached = co_await with_timeout(config_.timeout, dial_back(info.peer, addresses));
  if (!*alive) co_return refusal(ResponseStatus::internal_error, "shutting down");
  server_.finish(info.peer);
  if (!reached) {
    emit(InboundProbeError{info.peer, Error::dial_error});
    co_return DialResponse{ResponseStatus::dial_error, "dial failed", {}};
  }
  emit(InboundProbeResponse{info.peer, *reached});
  co_return DialResponse{ResponseStatus::ok, "", *reached};
}

awaitable<Result<Multiaddr>> Behaviour::dial_back(const PeerId& peer, std::vector<Multiaddr> addresses) {
  Swarm* sw = swarm();
  if (!sw) co_return netstack::Error::cancelled;
  auto waiter = std::make_shared<DialBackWaiter>(co_await asio::this_coro::executor, 1);
  DialBack entry{{}, waiter};
  for (const auto& a : addresses) entry.addresses.push_back(a.without_peer_id());
  // Registered before dialling so the swarm callbacks can find the waiter. A newer dial-back to
  // the same peer replaces the entry.
  dial_backs_[peer] = std::move(entry);
  struct Cleanup {
    Behaviour* self;
    PeerId peer;
    std::shared_ptr<DialBackWaiter> waiter;
    std::shared_ptr<bool> alive;
    // Runs on every exit, including destruction of the coroutine while it waits. Comparing waiters
    // keeps an older dial-back from erasing the entry of a newer one to the same peer.
    ~Cleanup() {
      if (!*alive) return;
      auto it = self->dial_backs_.find(peer);
      if (it != self->dial_backs_.end() && it->second.waiter == waiter) self->dial_backs_.erase(it);
    }
  } cleanup{this, peer, waiter, alive_};
  DialOptions options;
  options.peer = peer;
  options.addresses = std::move(addresses);
  // The client is already connected to us, as its request came over that connection, so the dial
  // must go ahead regardless.
  options.only_if_disconnected = false;
  if (auto d = sw->dial(std::move(options)); !d) co_return Error::dial_error;
  // Resumes with whichever callback reports first: a zero code with the connection and its
  // address, or the dial error.
  auto [ec, id, remote] = co_await waiter->async_receive(use_nothrow);
  if (ec) co_return ec;
  // The probe is over: this connection was only a test.
  if (*cleanup.alive && swarm()) swarm()->close_connection(id);
  co_return remote;
}

}  // namespace netstack::autonat

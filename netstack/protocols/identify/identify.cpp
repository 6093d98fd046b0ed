/*
 * Exchanges identity messages over short-lived streams, each handled by a coroutine spawned on the
 * swarm. A new connection starts request_once, which asks, reports the result and then books its
 * own successor in due_. Inbound streams go to answer or receive_push by their protocol. Requested
 * and pushed messages both pass accept_info before their event is emitted; it checks the key and
 * fills the address cache. cache_ holds the entries and cache_index_ points into it, so the two
 * must change together.
 */
#include "netstack/protocols/identify/identify.h"

#include <boost/asio/steady_timer.hpp>

#include "netstack/core/log.h"
#include "netstack/protocols/identify/identify.pb.h"
#include "netstack/swarm/swarm.h"

namespace netstack::identify {
namespace {

constexpr const char* kLog = "netstack::identify";

}  // namespace

Bytes encode(const Info& info) {
  pb::Identify msg;
  msg.set_protocolversion(info.protocol_version);
  msg.set_agentversion(info.agent_version);
  if (info.public_key) {
    const Bytes k = info.public_key->to_protobuf();
    msg.set_publickey(k.data(), k.size());
  }
  for (const auto& a : info.listen_addrs) msg.add_listenaddrs(a.bytes().data(), a.bytes().size());
  if (info.observed_addr) msg.set_observedaddr(info.observed_addr->bytes().data(), info.observed_addr->bytes().size());
  for (const auto& p : info.protocols) msg.add_protocols(p);
  Bytes out(msg.ByteSizeLong());
  msg.SerializeToArray(out.data(), static_cast<int>(out.size()));
  return out;
}

Result<Info> decode(BytesView message) {
  // Refusing more than 64 KiB before parsing also keeps the cast to int below in range.
  if (message.size() > kMaxMessageSize) return Error::limit_exceeded;
  pb::Identify msg;
  if (!msg.ParsePartialFromArray(message.data(), static_cast<int>(message.size()))) return Error::malformed;
  Info info;
  if (msg.has_publickey()) {
    auto key = PublicKey::from_protobuf(as_bytes(msg.publickey()));
    // An unreadable key fails the whole message, unlike an unreadable address, because accept_info
    // would otherwise treat the message as one sent without a key.
    if (!key) return Error::malformed;
    info.public_key = std::move(*key);
  }
  info.protocol_version = msg.protocolversion();
  info.agent_version = msg.agentversion();
  for (const auto& a : msg.listenaddrs()) {
    if (auto m = Multiaddr::from_bytes(as_bytes(a))) info.listen_addrs.push_back(std::move(*m));
  }
  if (msg.has_observedaddr()) {
    if (auto m = Multiaddr::from_bytes(as_bytes(msg.observedaddr()))) info.observed_addr = std::move(*m);
  }
  info.protocols.assign(msg.protocols().begin(), msg.protocols().end());
  return info;
}

Info Behaviour::local_info(const ConnectionInfo& connection) const {
  Info info;
  info.protocol_version = config_.protocol_version;
  info.agent_version = config_.agent_version;
  // Without a swarm the key, addresses and protocols stay empty and only the configured versions
  // and the observed address are filled in.
  if (swarm()) {
    info.public_key = swarm()->identity().public_key();
    info.listen_addrs = swarm()->listen_addresses();
    for (auto& a : swarm()->external_addresses())
      if (std::find(info.listen_addrs.begin(), info.listen_addrs.end(), a) == info.listen_addrs.end())
        info.listen_addrs.push_back(std::move(a));
    info.protocols = swarm()->supported_protocols();
  }
  // This field differs per connection, so a message built for one connection must not be reused
  // for another.
  info.observed_addr = connection.remote_address;
  return info;
}

void Behaviour::on_inbound_stream(const ConnectionInfo& info, StreamPtr stream) {
  if (!swarm()) return;
  if (stream->protocol() == kPushProtocolId) {
    swarm()->spawn(receive_push(info, std::move(stream)), "identify push receiver");
  } else {
    swarm()->spawn(answer(info, std::move(stream)), "identify responder");
  }
}

void Behaviour::on_connection_established(const ConnectionInfo& info, std::size_t) { start_request(info.id); }

void Behaviour::start_request(ConnectionId id) {
  if (swarm()) swarm()->spawn(request_once(id), "identify");
}

std::vector<Multiaddr> Behaviour::addresses_of_peer(const PeerId& peer) {
  auto it = cache_index_.find(peer);
  if (it == cache_index_.end()) return {};
  return it->second->second;
}

void Behaviour::push(const std::vector<PeerId>& peers) {
  if (!swarm()) return;
  // Pushes per connection rather than per peer; a connection whose info is already gone is
  // skipped.
  for (const auto& p : peers)
    for (auto id : swarm()->connections_to(p))
      if (auto info = swarm()->connection_info(id)) swarm()->spawn(send_push(*info), "identify push");
}

bool Behaviour::accept_info(const ConnectionInfo& conn, const Info& info) {
  // A message without a key passes this check; only a key that contradicts the connection's peer
  // is refused, and then nothing is cached.
  if (info.public_key && !conn.peer.matches(*info.public_key)) {
    NETSTACK_WARN(kLog, "peer {} sent an identify key of another peer", conn.peer.to_base58());
    emit(Failed{conn.peer, conn.id, Error::peer_id_mismatch});
    return false;
  }
  // An empty address list leaves the peer's earlier cached addresses in place.
  if (config_.cache_size == 0 || info.listen_addrs.empty()) return true;
  // The old node has to go before the new one is added. A leftover duplicate would later be
  // evicted from the back and take the index entry of the live node with it.
  if (auto it = cache_index_.find(conn.peer); it != cache_index_.end()) cache_.erase(it->second);
  cache_.emplace_front(conn.peer, info.listen_addrs);
  cache_index_[conn.peer] = cache_.begin();
  // With the default size of 100, a 101st peer pushes out the one heard from longest ago. Lookups
  // do not change the order.
  while (cache_.size() > config_.cache_size) {
    cache_index_.erase(cache_.back().first);
    cache_.pop_back();
  }
  return true;
}

awaitable<void> Behaviour::request_once(ConnectionId id) {
  Swarm* sw = swarm();
  // The connection may have closed between the spawn and this first step. The copy taken here
  // still names the peer for the events below.
  auto conn = sw->connection_info(id);
  if (!conn) co_return;
  // The coroutine uses the lambda's captures by reference, so the lambda stays a named local that
  // outlives the await on it.
  auto run = [&]() -> awaitable<Result<Info>> {
    const std::vector<std::string> protocols{std::string(kProtocolId)};
    auto s = co_await sw->open_stream(id, protocols, false, true);
    if (!s) co_return s.error();
    auto body = co_await read_length_prefixed(**s, kMaxMessageSize);
    co_await (*s)->close();
    if (!body) co_return body.error();
    co_return decode(*body);
  };
  // One timeout covers opening the stream, reading and closing together, not each step by itself.
  auto info = co_await with_timeout(config_.timeout, run());
  // Closed meanwhile, or the swarm shuts down: nothing more.
  if (!swarm() || !sw->connection_info(id)) co_return;
  // Cancelled: the swarm shuts down and takes no new task.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
  if (!info) {
    NETSTACK_DEBUG(kLog, "identify of {} failed: {}", conn->peer.to_base58(), info.error().message());
    emit(Failed{conn->peer, id, info.error()});
  } else if (accept_info(*conn, *info)) {
    emit(Received{conn->peer, id, std::move(*info)});
  }
  // Reached after success, failure and a refused key alike, so a failed request also waits the
  // full interval. That runs from the end of the request: with 300 s, one that took 4 s is
  // followed by the next 304 s after it began.
  due_.at(*sw, id, Clock::now() + config_.interval);
}

// Drops the pending request so that it does not come due for a connection that is gone.
void Behaviour::on_connection_closed(const ConnectionInfo& info, std::size_t) { due_.erase(info.id); }

awaitable<void> Behaviour::answer(ConnectionInfo conn, StreamPtr stream) {
  const Bytes msg = encode(local_info(conn));
  auto w = co_await with_timeout(config_.timeout, write_length_prefixed(*stream, msg));
  if (!w) {
    // A failed or timed-out write may have sent part of the message, so the stream is reset rather
    // than closed as if it were complete.
    stream->reset();
    emit(Failed{conn.peer, conn.id, w.error()});
    co_return;
  }
  co_await stream->close();
  emit(Sent{conn.peer, conn.id});
}

awaitable<void> Behaviour::receive_push(ConnectionInfo conn, StreamPtr stream) {
  auto body = co_await with_timeout(config_.timeout, read_length_prefixed(*stream, kMaxMessageSize));
  // Closed before the result is looked at, so the failure paths below need no cleanup of their
  // own.
  co_await stream->close();
  if (!body) {
    emit(Failed{conn.peer, conn.id, body.error()});
    co_return;
  }
  auto info = decode(*body);
  if (!info) {
    NETSTACK_WARN(kLog, "peer {} pushed a malformed identify message", conn.peer.to_base58());
    emit(Failed{conn.peer, conn.id, info.error()});
    co_return;
  }
  if (accept_info(conn, *info)) emit(Pushed{conn.peer, conn.id, std::move(*info)});
}

awaitable<void> Behaviour::send_push(ConnectionInfo conn) {
  Swarm* sw = swarm();
  const std::vector<std::string> protocols{std::string(kPushProtocolId)};
  auto s = co_await sw->open_stream(conn.id, protocols, false, false);
  if (!s) co_return;
  // Built only once the stream is open, so the push carries the addresses and protocols of this
  // moment, not of the call to push. Failures here emit no event.
  const Bytes msg = encode(local_info(conn));
  auto w = co_await with_timeout(config_.timeout, write_length_prefixed(**s, msg));
  if (w) co_await (*s)->close();
  else (*s)->reset();
}

}  // namespace netstack::identify

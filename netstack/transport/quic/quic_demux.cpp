/*
 * Sorts incoming datagrams among connections by destination connection id, and starts server
 * connections for clients not yet known. `route` either feeds a datagram to its connection, fills
 * `reply` with a version negotiation packet, hands back a newly accepted connection, or returns an
 * empty result. The maps hold plain pointers while the caller owns the connections, so `remove`
 * has to run before a connection is destroyed. Ids that change while a connection runs reach the
 * routing table only through `refresh`.
 */
#include "netstack/transport/quic/quic_demux.h"

#include <gnutls/crypto.h>

#include <algorithm>

namespace netstack::quic {
namespace {

// Clients pad their first flight to this size; anything smaller gets no
// answer, so we never send more than we received.
constexpr std::size_t kMinInitialDatagram = 1200;

}  // namespace

Demux::Demux(const Config& config, std::shared_ptr<const TlsContext> tls, const StaticSecret& secret)
    : config_(config), tls_(std::move(tls)), secret_(secret) {}

Demux::Routed Demux::route(std::span<const std::uint8_t> datagram, const UdpEndpoint& local,
                           const UdpEndpoint& remote, Timestamp now, bool accepting,
                           std::vector<std::uint8_t>& reply, const Admit& admit) {
  reply.clear();
  if (datagram.empty()) return {};  // ngtcp2 asserts on empty input
  ngtcp2_version_cid vc;
  // A short header does not state the length of its id, so the decoder has to be told
  // `kCidLength`.
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), kCidLength);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (accepting && datagram.size() >= kMinInitialDatagram) {
      const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
      std::uint8_t unused = 0;
      gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
      reply.resize(kMaxDatagramSize);
      // The client's ids are swapped: its source id becomes the destination of the answer.
      const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(
          reply.data(), reply.size(), unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
      // Trims the buffer to the bytes written; a failed write leaves `reply` empty.
      reply.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    return {};
  }
  if (rv != 0 || vc.dcidlen > NGTCP2_MAX_CIDLEN) return {};

  if (auto it = routes_.find(ConnectionId::from(vc.dcid, vc.dcidlen)); it != routes_.end()) {
    it->second->receive(datagram, local, remote, now);
    return {it->second, nullptr};
  }

  // A short header that routes nowhere may be a peer's stateless reset: it
  // comes from the peer's address and ends in a token the peer gave us.
  if ((datagram[0] & 0x80) == 0) {
    for (auto& [conn, entry] : entries_) {
      if (conn->remote() == remote && conn->is_stateless_reset(datagram)) {
        conn->on_stateless_reset();
        return {conn, nullptr};
      }
    }
    return {};
  }

  // Only a client's Initial may start a connection, within the bounds.
  if (!accepting || vc.version == 0 || handshaking_ >= config_.max_handshaking_connections ||
      entries_.size() >= config_.max_connections || (admit && !admit())) {
    return {};
  }
  auto conn = Connection::accept(config_, tls_, secret_, local, remote, datagram, now);
  if (!conn) return {};
  (*conn)->receive(datagram, local, remote, now);
  // A connection that fails on its first datagram is dropped before `add`, so it leaves no route
  // or count behind.
  if ((*conn)->closed()) return {};
  add(**conn);
  // Moving the unique_ptr keeps the object's address, so the pointers `add` just stored stay
  // valid.
  return {nullptr, std::move(*conn)};
}

void Demux::add(Connection& conn) {
  auto [it, inserted] = entries_.try_emplace(&conn);
  if (!inserted) return;
  it->second.inbound_handshaking = conn.is_server() && !conn.handshake_completed();
  if (it->second.inbound_handshaking) ++handshaking_;
  sync(conn, it->second);
}

void Demux::refresh(Connection& conn) {
  auto it = entries_.find(&conn);
  if (it == entries_.end()) return;
  if (it->second.inbound_handshaking && conn.handshake_completed()) {
    // Clearing the flag makes each inbound handshake leave the count once, here or in `remove`.
    it->second.inbound_handshaking = false;
    --handshaking_;
  }
  sync(conn, it->second);
}

void Demux::remove(Connection& conn) {
  auto it = entries_.find(&conn);
  if (it == entries_.end()) return;
  for (const auto& id : it->second.ids) {
    if (auto r = routes_.find(id); r != routes_.end() && r->second == &conn) routes_.erase(r);
  }
  if (it->second.inbound_handshaking) --handshaking_;
  entries_.erase(it);
}

// Brings the routes in line with the connection's current ids. With {A, B} recorded and {B, C}
// current, A is erased, B stays and C is added.
void Demux::sync(Connection& conn, Entry& entry) {
  std::vector<ConnectionId> ids = conn.routing_ids();
  for (const auto& old : entry.ids) {
    if (std::find(ids.begin(), ids.end(), old) == ids.end()) {
      if (auto r = routes_.find(old); r != routes_.end() && r->second == &conn) routes_.erase(r);
    }
  }
  // An id already routed to another connection keeps that route, which is why erasing checks the
  // pointer first.
  for (const auto& id : ids) routes_.try_emplace(id, &conn);
  entry.ids = std::move(ids);
}

}  // namespace netstack::quic

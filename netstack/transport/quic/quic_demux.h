// Routes datagrams arriving on one UDP socket to their connections by
// destination connection id, and starts server connections from clients'
// Initial packets. Bounded: at most Config::max_handshaking_connections
// inbound connections may be in their handshake at once and at most
// Config::max_connections exist; anything over the bounds, and every
// datagram that does not parse or belongs to no connection, is dropped
// without keeping state. Without I/O; not thread-safe (one strand).
//
// The demultiplexer does not own connections: the caller keeps each one
// alive from add() (or route() creating it) until remove().
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "netstack/transport/quic/quic_connection.h"

namespace netstack::quic {

class Demux {
 public:
  Demux(const Config& config, std::shared_ptr<const TlsContext> tls, const StaticSecret& secret);

  struct Routed {
    Connection* existing = nullptr;          // the datagram went to this connection
    std::unique_ptr<Connection> created;     // a new inbound connection (already fed)
  };
  // Says whether a new inbound connection may start; asked before any of
  // its handshake is done. Unset: always.
  using Admit = std::function<bool()>;
  // Hands the datagram to its connection, or starts an inbound connection when
  // `accepting` and `admit` agrees. `reply` receives a version negotiation
  // packet to send back to `remote` when the client asked for a version we
  // do not speak.
  Routed route(std::span<const std::uint8_t> datagram, const UdpEndpoint& local, const UdpEndpoint& remote,
               Timestamp now, bool accepting, std::vector<std::uint8_t>& reply, const Admit& admit = {});

  // Registers a connection made elsewhere (dials).
  void add(Connection& conn);
  // Re-reads the connection's ids and handshake state after it has run.
  void refresh(Connection& conn);
  void remove(Connection& conn);

  std::size_t connection_count() const { return entries_.size(); }
  std::size_t handshaking_count() const { return handshaking_; }
  std::size_t route_count() const { return routes_.size(); }

 private:
  struct Entry {
    std::vector<ConnectionId> ids;
    bool inbound_handshaking = false;
  };
  void sync(Connection& conn, Entry& entry);

  Config config_;
  std::shared_ptr<const TlsContext> tls_;
  StaticSecret secret_;
  std::unordered_map<Connection*, Entry> entries_;
  std::unordered_map<ConnectionId, Connection*, ConnectionIdHash> routes_;
  std::size_t handshaking_ = 0;
};

}  // namespace netstack::quic

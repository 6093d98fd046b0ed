// Transports turn addresses into authenticated multiplexed connections. TCP
// (with its multistream / Noise / yamux upgrade), QUIC and the relay client
// implement this; the swarm picks the one that takes an address.
//
// Threading: a transport and its listeners live on the executor given at
// construction; call them only from there.
#pragma once

#include <functional>
#include <memory>

#include "netstack/core/asio.h"
#include "netstack/core/error.h"
#include "netstack/core/multiaddr.h"
#include "netstack/core/muxed_connection.h"

namespace netstack {

class InboundGate;

// Until security and multiplexing are negotiated, every dialled and every
// accepted connection must finish within this time.
inline constexpr std::chrono::seconds kConnectionUpgradeTimeout{10};

class Listener {
 public:
  virtual ~Listener() = default;
  // The bound address (port 0 resolved; an unspecified IP stays as given).
  virtual const Multiaddr& local_address() const = 0;
  // The next inbound connection, upgraded. Upgrades run concurrently inside
  // the listener, bounded by kConnectionUpgradeTimeout; a failed inbound
  // upgrade is logged and skipped. An error here means the listener is done.
  virtual awaitable<Result<MuxedConnectionPtr>> accept() = 0;
  // Stops accepting; a pending accept completes with an error.
  virtual void close() = 0;

  // For listeners that learn addresses after listen() returned (a relay
  // listener has one once the relay grants the reservation): the swarm
  // installs this handler right after listen(); `added` false withdraws an
  // address. Such a listener returns an empty local_address() until then.
  using AddressHandler = std::function<void(const Multiaddr&, bool added)>;
  virtual void set_address_handler(AddressHandler) {}

  // The swarm's bound on inbound connections (inbound_gate.h), installed
  // right after listen(): from then on every arriving connection needs a
  // permit before its upgrade starts and is closed at once without one.
  virtual void set_inbound_gate(std::shared_ptr<InboundGate>) {}
};

using ListenerPtr = std::unique_ptr<Listener>;

class Transport {
 public:
  virtual ~Transport() = default;
  virtual bool can_dial(const Multiaddr& addr) const = 0;
  virtual bool can_listen(const Multiaddr& addr) const = 0;
  // Dials and upgrades within kConnectionUpgradeTimeout (Error::timeout).
  // When `addr` ends in /p2p/<id>, the authenticated remote must be that
  // peer, else Error::peer_id_mismatch and the connection is dropped.
  virtual awaitable<Result<MuxedConnectionPtr>> dial(const Multiaddr& addr) = 0;
  virtual Result<ListenerPtr> listen(const Multiaddr& addr) = 0;
};

using TransportPtr = std::unique_ptr<Transport>;

}  // namespace netstack

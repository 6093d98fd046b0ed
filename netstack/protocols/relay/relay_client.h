// The circuit relay v2 client: one behaviour and the transport it hands to
// the swarm, sharing one state.
//
//   relay::Client relay;
//   swarm.add_transport(relay.make_transport(upgrade));   // upgrade: Noise + yamux
//   swarm.add_behaviour(relay);
//   swarm.listen_on(relay_addr.with(Proto::p2p_circuit));  // <relay>/p2p/R/p2p-circuit
//   swarm.dial(relay_addr / "p2p-circuit/p2p/D");
//
// Listening on "<relay>/p2p/R/p2p-circuit" asks R for a reservation (the
// relay is dialled first when we have no connection to it). When R grants
// it, the listener reports "<relay>/p2p/R/p2p-circuit" as its address and
// ReservationAccepted follows; the reservation is renewed before it expires
// (ReservationAccepted with renewal = true). A refusal, a failed renewal or
// the end of the last connection to R closes the listener (the swarm
// reports ListenerClosed with the cause). Circuits R opens to us are
// accepted only while we hold a reservation there.
//
// Dialling "<relay>/p2p/R/p2p-circuit/p2p/D" asks R for a circuit to D and
// upgrades it like a TCP connection (multistream, Noise with D's identity
// checked, yamux), all within kConnectionUpgradeTimeout once the relay
// connection exists.
//
// Threading: the swarm's executor only. The behaviour must outlive the
// swarm's shutdown (as every behaviour does); the transport may outlive the
// behaviour and then refuses everything.
#pragma once

#include <boost/asio/experimental/channel.hpp>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "netstack/protocols/relay/relay.h"
#include "netstack/protocols/relay/relay_circuit.h"
#include "netstack/swarm/behaviour.h"
#include "netstack/transport/transport.h"
#include "netstack/transport/upgrade.h"

namespace netstack::relay {

// The parts of a circuit address.
struct CircuitAddress {
  Multiaddr relay_address;  // everything before /p2p-circuit, ending in /p2p/<relay>
  PeerId relay;
  std::optional<PeerId> destination;  // the /p2p/ after /p2p-circuit
};

// Error::bad_address unless the address is "<relay...>/p2p/R/p2p-circuit"
// optionally followed by "/p2p/D", with exactly one /p2p-circuit.
Result<CircuitAddress> parse_circuit_address(const Multiaddr& addr);

struct ClientConfig {
  // Shortest wait before a renewal: an expiry that looks past or near (a
  // clock ahead of the relay's) is renewed no sooner than this.
  Duration min_renewal_delay = std::chrono::seconds(30);
  // Longest wait: a far-future expiry (or a clock behind the relay's) is
  // renewed at least this often.
  Duration max_renewal_delay = std::chrono::hours(1);
};

// How long to wait before renewing a reservation that ends at `expire`
// (Unix seconds), `now` being the current Unix time: three quarters of the
// time left, kept between the config's least and greatest delay. Any
// `expire` is safe: the arithmetic saturates.
Duration renewal_delay(std::uint64_t expire, std::uint64_t now, const ClientConfig& config = {});

struct ReservationAccepted {
  PeerId relay;
  bool renewal = false;
  std::optional<Limit> limit;
};
struct OutboundCircuitEstablished {
  PeerId relay;
  PeerId destination;
  std::optional<Limit> limit;
};
struct InboundCircuitEstablished {
  PeerId relay;
  PeerId source;
  std::optional<Limit> limit;
};
// A circuit was ended by the relay's limit (reported once per circuit); its
// connection closes right after.
struct CircuitLimitReached {
  PeerId relay;
  PeerId peer;
  LimitKind kind = LimitKind::duration;
};
using Event = std::variant<ReservationAccepted, OutboundCircuitEstablished, InboundCircuitEstablished,
                           CircuitLimitReached>;

class Client final : public netstack::QueuedBehaviour<Event> {
 public:
  explicit Client(ClientConfig config = {});
  ~Client() override;

  // The transport half, upgrading circuits with `upgrade`. Call once.
  TransportPtr make_transport(std::shared_ptr<const UpgradeConfig> upgrade);

  std::vector<std::string> inbound_protocols() const override { return {std::string(kStopProtocolId)}; }
  bool accepts_inbound_protocol(std::string_view p) const override { return p == kStopProtocolId; }
  // Stop streams become circuits: they hold the relay connection open.
  bool keeps_connection_alive() const override { return true; }
  void on_inbound_stream(const ConnectionInfo& info, StreamPtr stream) override;
  void on_connection_established(const ConnectionInfo& info, std::size_t established) override;
  void on_connection_closed(const ConnectionInfo& info, std::size_t remaining) override;
  void on_dial_failure(const std::optional<PeerId>& peer, ErrorCode error) override;

  // Relays we currently hold a reservation with.
  std::vector<PeerId> reserved_relays() const;

  struct Shared;
  struct ListenerState;

 private:
  friend class RelayTransport;
  friend class RelayListener;
  using ConnWaiter = asio::experimental::channel<void(ErrorCode, ConnectionId)>;

  awaitable<Result<MuxedConnectionPtr>> dial_circuit(Multiaddr addr);
  Result<ListenerPtr> listen_circuit(const Multiaddr& addr);
  // A direct (not relayed) connection to `relay`, dialling it if needed.
  awaitable<Result<ConnectionId>> connection_to(const PeerId& relay, const Multiaddr& relay_address);
  awaitable<void> reservation_loop(std::shared_ptr<ListenerState> state);
  awaitable<void> serve_stop(ConnectionInfo info, StreamPtr stream);
  // Wraps a circuit stream and starts its duration watchdog.
  StreamPtr make_circuit(StreamPtr raw, std::optional<Limit> limit, PeerId relay, PeerId peer);
  void finish_listener(const std::shared_ptr<ListenerState>& state, ErrorCode cause);
  void wake_waiters(const PeerId& peer, ErrorCode ec, ConnectionId id);

  ClientConfig config_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<const UpgradeConfig> upgrade_;
  std::unordered_map<PeerId, std::shared_ptr<ListenerState>> listeners_;
  std::unordered_map<PeerId, std::vector<std::shared_ptr<ConnWaiter>>> waiters_;
};

}  // namespace netstack::relay

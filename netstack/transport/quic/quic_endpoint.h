// One UDP socket and every QUIC connection on it: the listener's socket is
// also the one its dials leave from. The endpoint reads datagrams, routes
// them through the Demux, drives each connection's timer and sends what the
// connections produce. Connections and their streams are reached through
// ConnState, shared by the endpoint (while the connection is registered),
// the MuxedConnection handle and every stream handle. The endpoint stays
// alive while its socket is open (its receive loop holds it) and while a
// MuxedConnection handle holds it.
//
// Threading: everything runs on the executor given to open(), which must not
// run handlers concurrently (a strand or a single-threaded io_context); call
// every member from there.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>

#include "netstack/core/asio.h"
#include "netstack/core/muxed_connection.h"
#include "netstack/transport/inbound_gate.h"
#include "netstack/transport/quic/quic_demux.h"
#include "netstack/transport/quic/quic_udp.h"

namespace netstack::quic {

class Endpoint;
class QuicStream;

// Wakes one coroutine parked in wait(): a timer that never expires and is
// cancelled to signal.
class Signal {
 public:
  explicit Signal(const Executor& ex) : timer_(ex) {}
  // Parks until notify(); false when the awaiting coroutine was cancelled.
  awaitable<bool> wait();
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

struct ConnState : std::enable_shared_from_this<ConnState> {
  ConnState(const Executor& ex, std::weak_ptr<Endpoint> ep, std::unique_ptr<Connection> c, Role r,
            PeerId local);

  std::weak_ptr<Endpoint> endpoint;    // reset when the connection leaves the endpoint
  std::unique_ptr<Connection> conn;    // kept to the end: streams read what arrived
  Role role;
  asio::steady_timer timer;            // the connection's ngtcp2 timer
  Timestamp timer_at = 0;              // when `timer` runs out (UINT64_MAX: it ran out)
  Signal handshake;                    // handshake finished or failed
  Signal accept;                       // inbound stream queued or connection closed
  std::deque<StreamId> inbound;
  std::unordered_map<StreamId, QuicStream*> streams;  // live stream handles
  bool flush_scheduled = false;
  bool registered = false;             // in the endpoint and its demux
  bool handed_out = false;             // given to the application
  PeerId local_peer;
  std::optional<PeerId> remote_peer;   // set with remote_key when the handshake completes
  std::optional<PublicKey> remote_key;
  Multiaddr local_address, remote_address;
  std::optional<InboundGate::Permit> permit;  // inbound: held while registered
};

class Endpoint final : public std::enable_shared_from_this<Endpoint>, private Connection::Sink {
 public:
  // Binds a UDP socket to `bind` and starts reading.
  static Result<std::shared_ptr<Endpoint>> open(const Executor& ex, const UdpEndpoint& bind, const Config& config,
                                                std::shared_ptr<const TlsContext> tls, const PeerId& local_peer);
  ~Endpoint();

  const UdpEndpoint& local_endpoint() const { return local_; }
  const Executor& get_executor() const { return ex_; }

  // Dials `remote`; the verified server must match `expected` when given.
  // Completes once the handshake is done (or failed: Error::timeout after the
  // handshake time-out, peer_id_mismatch, quic errors).
  awaitable<Result<std::shared_ptr<ConnState>>> dial(const UdpEndpoint& remote, std::optional<PeerId> expected);

  // Starts or stops taking inbound connections.
  void set_accepting(bool accepting);
  // From then on an inbound connection starts only with a permit of `gate`;
  // without one its first packet is dropped, before any handshake.
  void set_inbound_gate(std::shared_ptr<InboundGate> gate) { gate_ = std::move(gate); }
  // The next inbound connection whose handshake has finished.
  awaitable<Result<std::shared_ptr<ConnState>>> accept();

  // Runs the connection's pending work (flush, events, timer) soon, once.
  void schedule(const std::shared_ptr<ConnState>& state);
  // Runs it now.
  void service(ConnState& state);
  // Closes the socket once nothing needs it; `keep` holds it open for dials.
  void set_keep_open(bool keep);
  void close();

  std::size_t connection_count() const { return conns_.size(); }
  Timestamp now() const;

 private:
  Endpoint(const Executor& ex, const Config& config, std::shared_ptr<const TlsContext> tls, const PeerId& local_peer);
  awaitable<void> receive_loop();
  awaitable<void> timer_loop(std::shared_ptr<ConnState> state);
  // Sets the timer to the connection's time if that is earlier than its own.
  void arm_timer(ConnState& state);
  void on_datagram(std::span<const std::uint8_t> data, const UdpEndpoint& from, Timestamp now);
  void send(std::span<const std::uint8_t> data, const UdpEndpoint& to);
  // Connection::Sink: datagrams go into sender_'s batch.
  std::span<std::uint8_t> room(std::size_t max) override;
  void commit(std::size_t len, const UdpEndpoint& to) override;
  std::shared_ptr<ConnState> adopt(std::unique_ptr<Connection> conn, Role role);
  void unregister(ConnState& state);
  void maybe_close();

  Executor ex_;
  Config config_;
  std::shared_ptr<const TlsContext> tls_;
  StaticSecret secret_{};
  PeerId local_peer_;
  asio::ip::udp::socket socket_;
  std::optional<UdpBatchSender> sender_;
  std::optional<UdpBatchReceiver> receiver_;
  std::vector<std::uint8_t> scratch_;  // room() once the socket is closed
  UdpEndpoint local_;
  Demux demux_;
  std::unordered_map<Connection*, std::shared_ptr<ConnState>> conns_;
  std::vector<std::shared_ptr<ConnState>> dirty_;
  std::shared_ptr<InboundGate> gate_;
  bool accepting_ = false;
  bool keep_open_ = false;
  std::deque<std::shared_ptr<ConnState>> accepted_;
  Signal accept_signal_;
  bool closed_ = false;
};

// Address conversions for "/ip4|ip6/<ip>/udp/<port>/quic-v1[/p2p/<id>]".
std::optional<UdpEndpoint> udp_endpoint_of(const Multiaddr& addr);
Multiaddr multiaddr_of(const UdpEndpoint& ep);

}  // namespace netstack::quic

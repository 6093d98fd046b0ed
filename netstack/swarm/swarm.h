// The swarm: owns the transports, listeners and connections of the local
// peer, bounds inbound connections as a whole (keeping room for protected
// peers), negotiates every inbound stream (at most 128 at once per
// connection) and hands it to the behaviour that offers its protocol,
// dials by address or by peer id (8 addresses at a time), closes idle
// connections, and reports what happened as SwarmEvents.
//
// Threading: everything runs on the executor given at construction (a
// strand or a single-threaded context); call the swarm only from there.
// Connection I/O runs in the swarm's own tasks and never waits for the
// owner: events queue up until next_event() takes them.
//
// Lifetime: behaviours are borrowed and must outlive the swarm's shutdown();
// call co_await shutdown() before destroying the swarm or its behaviours.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "netstack/core/identity_key.h"
#include "netstack/swarm/behaviour.h"
#include "netstack/swarm/swarm_types.h"
#include "netstack/swarm/task_group.h"
#include "netstack/transport/transport.h"

namespace netstack {

struct SwarmConfig {
  // A connection with no keep-alive stream for this long is closed.
  std::chrono::steady_clock::duration idle_connection_timeout = std::chrono::seconds(10);
  // Addresses of one peer dialled at the same time.
  std::size_t max_concurrent_dials = 8;
  // Inbound streams negotiating at once on one connection; more are reset.
  std::size_t max_negotiating_inbound_streams = 128;
  // Time an inbound or outbound stream has to agree on a protocol.
  std::chrono::steady_clock::duration stream_negotiation_timeout = std::chrono::seconds(10);
  // Connections one peer may hold open to us; further inbound connections
  // from it are closed at once. 0: no limit.
  std::size_t max_connections_per_peer = 8;
  // Inbound connections open at once, from all peers. One upgraded past it
  // stays only when its peer is protected (Swarm::set_protected_peers), and
  // then takes the place of the unprotected inbound connection idle longest,
  // if there is one. Connections we dial do not count. 0: no limit.
  std::size_t max_inbound_connections = 256;
  // Inbound connections in their security and muxer upgrade at once; past it
  // a new inbound connection is closed before any handshake
  // (inbound_gate.h). 0: no limit.
  std::size_t max_inbound_upgrades = 64;
  // An inbound connection of an unprotected peer with no keep-alive stream
  // for this long is closed. 0: never.
  std::chrono::steady_clock::duration stranger_idle_timeout = std::chrono::minutes(5);
};

// Asks for a dial; see Swarm::dial.
struct DialOptions {
  std::optional<PeerId> peer;
  std::vector<Multiaddr> addresses;
  // With a peer: skip the dial when a connection to it exists.
  bool only_if_disconnected = true;
};

class Swarm {
 public:
  Swarm(Executor ex, IdentityKey identity, SwarmConfig config = {});
  ~Swarm();
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  // Transports are tried in the order added; the first that takes an
  // address dials or listens on it.
  void add_transport(TransportPtr transport);
  // Behaviours are notified, and their events reported, in the order added.
  void add_behaviour(Behaviour& behaviour);

  const PeerId& local_peer_id() const;
  const IdentityKey& identity() const;
  Executor get_executor() const;

  // Starts listening; NewListenAddr events follow for each bound address
  // (an unspecified IP yields one per interface address).
  Result<ListenerId> listen_on(const Multiaddr& addr);
  bool remove_listener(ListenerId id);
  std::vector<Multiaddr> listen_addresses() const;

  // Starts a dial and returns at once; the outcome arrives as
  // ConnectionEstablished or OutgoingConnectionError. Without addresses the
  // behaviours are asked for the peer's. Fails now for a dial to ourselves
  // or with no address any transport takes.
  Result<void> dial(DialOptions options);
  Result<void> dial(const Multiaddr& addr);
  Result<void> dial(const PeerId& peer);

  void add_external_address(const Multiaddr& addr);
  void remove_external_address(const Multiaddr& addr);
  std::vector<Multiaddr> external_addresses() const;

  // Says which peers are protected: an inbound connection of theirs gets in
  // past max_inbound_connections, and is never closed to make room or for
  // stranger_idle_timeout (connections we dial never are). Asked on the
  // swarm's executor when such a decision is due; a peer once found
  // protected stays so for that connection. Unset: nobody is.
  using PeerFilter = std::function<bool(const PeerId&)>;
  void set_protected_peers(PeerFilter is_protected);

  bool is_connected(const PeerId& peer) const;
  std::vector<PeerId> connected_peers() const;
  std::vector<ConnectionInfo> connections() const;
  std::vector<ConnectionId> connections_to(const PeerId& peer) const;
  std::optional<ConnectionInfo> connection_info(ConnectionId id) const;
  // The same without a copy; valid until the swarm's connections change.
  const ConnectionInfo* find_connection(ConnectionId id) const;
  // Closes every connection to `peer`; false when there was none.
  bool disconnect_peer(const PeerId& peer);
  void close_connection(ConnectionId id);

  // Opens a stream on a connection and negotiates one of `protocols`.
  // `lazy` (one protocol only) sends the proposal with the first data and
  // reports a refusal on the first read. keep_alive: whether the stream
  // holds the connection open against the idle time-out.
  awaitable<Result<StreamPtr>> open_stream(ConnectionId id, std::vector<std::string> protocols,
                                           bool keep_alive = true, bool lazy = false);
  // Every protocol some behaviour answers now.
  std::vector<std::string> supported_protocols() const;

  // Runs a task that ends with the swarm (cancelled at shutdown).
  void spawn(awaitable<void> task, const char* name);
  // The same, and its wait is cancelled once `timeout` has passed: the task
  // awaits its work through within_task_deadline() (task_group.h).
  void spawn(awaitable<void> task, const char* name, Duration timeout);
  // Tasks running now: the swarm's own per-connection and listener loops
  // and those spawned above.
  std::size_t task_count() const;

  // The next event; waits when there is none.
  awaitable<SwarmEvent> next_event();
  // Wakes next_event() to look at the behaviours again.
  void notify_behaviour_event();

  // Closes listeners and connections, cancels every task and waits for them.
  awaitable<void> shutdown();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// Interface addresses for an unspecified listen address: every local
// address of the same family with the bound port.
std::vector<Multiaddr> expand_unspecified(const Multiaddr& bound);

}  // namespace netstack

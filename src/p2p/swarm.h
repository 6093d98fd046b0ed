// Building the swarm: the network key pair from the identity's Ed25519
// secret, and the swarm with its transports (TCP with Noise and yamux, QUIC)
// and the composed behaviour, with inbound connections bounded to fit the
// process's open-file limit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "netstack/core/identity_key.h"
#include "netstack/swarm/swarm.h"
#include "src/app/app_error.h"
#include "src/p2p/behaviour.h"
#include "src/p2p/network_config.h"

namespace ostrel::p2p {

inline constexpr std::string_view kSwarmLogTarget = "ostrel_lib::p2p::swarm";

// The key pair of the 32 secret bytes; Crypto "Invalid Ed25519 key: <why>"
// for any other length. The caller keeps (and wipes) its own bytes.
Result<netstack::IdentityKey> keypair_from_secret(std::span<const std::uint8_t> secret);

// The swarm together with the behaviour it borrows. Call co_await
// shutdown() on its strand before destroying it.
class NetworkSwarm {
 public:
  NetworkSwarm(std::unique_ptr<ComposedBehaviour> behaviour, std::unique_ptr<netstack::Swarm> swarm)
      : behaviour_(std::move(behaviour)), swarm_(std::move(swarm)) {}
  NetworkSwarm(const NetworkSwarm&) = delete;
  NetworkSwarm& operator=(const NetworkSwarm&) = delete;

  netstack::Swarm& swarm() { return *swarm_; }
  ComposedBehaviour& behaviour() { return *behaviour_; }
  const netstack::PeerId& local_peer_id() const { return swarm_->local_peer_id(); }

  // Adds the QUIC transport (its TLS certificate is made here); Network
  // "QUIC transport error: <why>" when it cannot be made. Called once, when
  // the service starts listening on QUIC.
  Result<void> add_quic_transport();

  // Closes every listener and connection and ends the swarm's tasks.
  netstack::awaitable<void> shutdown() { co_await swarm_->shutdown(); }

 private:
  // Declared first so the swarm that borrows it goes first.
  std::unique_ptr<ComposedBehaviour> behaviour_;
  std::unique_ptr<netstack::Swarm> swarm_;
};

// Bounds on inbound connections for a process that may hold `open_files`
// descriptors (nothing: no limit): upgraded inbound connections take at most
// half of them, so the store, the log, the page's bridge and our own
// connections to contacts and relays keep the other half. Sockets still in
// their handshake come on top, at most as many as the connections (64 at
// the usual limits of 512 and more, so a quarter at 256). Never 0, which
// would mean no bound.
struct InboundLimits {
  std::size_t connections = 0;
  std::size_t upgrades = 0;
};
InboundLimits fit_inbound_limits(std::size_t max_connections, std::size_t max_upgrades,
                                 std::optional<std::uint64_t> open_files);

// Builds the swarm on `ex` (the service's strand; call it from there): no
// listener, no connection yet, and no QUIC transport until
// add_quic_transport. Failures are Network errors with the text of the
// failing step ("Behaviour error: ...").
Result<std::unique_ptr<NetworkSwarm>> build_swarm(const netstack::Executor& ex, const netstack::IdentityKey& key,
                                                  const NetworkConfig& config);

}  // namespace ostrel::p2p

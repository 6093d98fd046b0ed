#include "src/p2p/swarm.h"

#include <algorithm>

#include "netstack/transport/quic/quic_transport.h"
#include "netstack/transport/tcp/tcp_transport.h"
#include "netstack/transport/upgrade.h"
#include "src/logging/log.h"
#include "src/platform/open_files.h"

namespace ostrel::p2p {

Result<netstack::IdentityKey> keypair_from_secret(std::span<const std::uint8_t> secret) {
  if (secret.size() != netstack::kEd25519KeySize) {
    return AppError::crypto(fmt::format("Invalid Ed25519 key: expected 32 bytes, got {}", secret.size()));
  }
  auto key = netstack::IdentityKey::from_secret(netstack::BytesView(secret.data(), secret.size()));
  if (!key) return AppError::crypto("Invalid Ed25519 key: " + key.error().message());
  return std::move(*key);
}

InboundLimits fit_inbound_limits(std::size_t max_connections, std::size_t max_upgrades,
                                 std::optional<std::uint64_t> open_files) {
  InboundLimits out{max_connections, max_upgrades};
  if (open_files) {
    const auto half = static_cast<std::size_t>(std::max<std::uint64_t>(*open_files / 2, 1));
    if (out.connections == 0 || out.connections > half) out.connections = half;
  }
  if (out.upgrades == 0 || out.upgrades > out.connections) out.upgrades = out.connections;
  return out;
}

Result<std::unique_ptr<NetworkSwarm>> build_swarm(const netstack::Executor& ex, const netstack::IdentityKey& key,
                                                  const NetworkConfig& config) {
  const auto local = netstack::PeerId::from_public_key(key.public_key());
  OSTREL_INFO(kSwarmLogTarget, "Building swarm with peer ID: {}", local.to_base58());

  netstack::SwarmConfig settings;
  settings.idle_connection_timeout = config.idle_connection_timeout;
  settings.max_concurrent_dials = 8;
  settings.max_negotiating_inbound_streams = 128;
  settings.max_connections_per_peer = kMaxConnectionsPerPeer;
  const auto open_files = platform::open_file_limit();
  const auto inbound = fit_inbound_limits(config.max_inbound_connections, config.max_inbound_upgrades, open_files);
  if (open_files && inbound.connections != config.max_inbound_connections) {
    OSTREL_INFO(kSwarmLogTarget, "Open-file limit {}: at most {} inbound connections, {} in their handshake",
                *open_files, inbound.connections, inbound.upgrades);
  }
  settings.max_inbound_connections = inbound.connections;
  settings.max_inbound_upgrades = inbound.upgrades;
  settings.stranger_idle_timeout = config.stranger_idle_timeout;
  auto swarm = std::make_unique<netstack::Swarm>(ex, key, settings);

  // TCP (nodelay, backlog 1024) upgraded with multistream-select, Noise and
  // yamux; every dial and accept must finish its upgrade within 10 s.
  auto upgrade = std::make_shared<const netstack::UpgradeConfig>(netstack::noise_yamux_upgrade(key));
  swarm->add_transport(std::make_unique<netstack::tcp::TcpTransport>(ex, upgrade));

  // The circuit relay v2 client: its transport half dials and listens on
  // /p2p-circuit addresses, upgrading circuits like TCP connections; its
  // behaviour half joins the composed behaviour.
  auto relay_client = std::make_unique<netstack::relay::Client>();
  swarm->add_transport(relay_client->make_transport(upgrade));

  auto behaviour =
      ComposedBehaviour::create(ex, local, key.public_key(), std::move(relay_client), config.feature_switches.mdns);
  if (!behaviour) return AppError::network("Behaviour error: " + behaviour.error());
  (*behaviour)->attach_to(*swarm);
  return std::make_unique<NetworkSwarm>(std::move(*behaviour), std::move(swarm));
}

Result<void> NetworkSwarm::add_quic_transport() {
  // QUIC v1 with the stack's defaults: 5 s handshake, 10 s idle, 5 s
  // keep-alive, 256 streams, 10 MB / 15 MB windows, 1452-byte datagrams.
  // Each transport takes only its own kind of address, so its place after
  // the relay client changes nothing.
  auto quic = netstack::quic::QuicTransport::make(swarm_->get_executor(), swarm_->identity(), netstack::quic::Config{});
  if (!quic) return AppError::network("QUIC transport error: " + quic.error().message());
  swarm_->add_transport(std::move(*quic));
  return {};
}

}  // namespace ostrel::p2p

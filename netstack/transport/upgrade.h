// The connection upgrade for stream transports (TCP, relayed circuits):
// multistream-select "/noise", the Noise handshake, multistream-select the
// muxer ("/yamux/1.0.0"), then the muxer's connection over the secured
// stream. The dialer proposes without waiting for answers, so its first
// handshake bytes travel with the proposals.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "netstack/core/identity_key.h"
#include "netstack/core/multiaddr.h"
#include "netstack/core/muxed_connection.h"
#include "netstack/core/peer_id.h"
#include "netstack/core/stream.h"

namespace netstack {

// A stream after the security handshake, ready for the muxer.
struct SecuredConnection {
  StreamPtr stream;
  PeerId local_peer;
  PeerId remote_peer;
  PublicKey remote_key;
  Multiaddr local_address;
  Multiaddr remote_address;
  Role role = Role::dialer;
};

// Builds the multiplexed connection over a secured stream; runs on the
// stream's executor.
using MuxerFactory = std::function<MuxedConnectionPtr(SecuredConnection)>;

struct UpgradeConfig {
  IdentityKey identity;
  std::string muxer_protocol;
  MuxerFactory muxer;
};

// Noise with the given identity, then yamux ("/yamux/1.0.0") over it.
UpgradeConfig noise_yamux_upgrade(IdentityKey identity);

// Neither function has a deadline of its own: transports wrap dial/accept
// plus upgrade in kConnectionUpgradeTimeout.
awaitable<Result<MuxedConnectionPtr>> upgrade_outbound(StreamPtr raw, const UpgradeConfig& config,
                                                       Multiaddr local, Multiaddr remote,
                                                       std::optional<PeerId> expected);
awaitable<Result<MuxedConnectionPtr>> upgrade_inbound(StreamPtr raw, const UpgradeConfig& config,
                                                      Multiaddr local, Multiaddr remote);

}  // namespace netstack

/*
 * Turns a raw stream into a multiplexed connection in four steps: agree on Noise, run its
 * handshake, agree on the muxer, build the muxer over the secured stream. Each step takes over the
 * stream the previous one produced, and the first error ends the upgrade. `config` is held by
 * reference across suspensions, so the caller must keep it alive until the upgrade completes.
 */
#include "netstack/transport/upgrade.h"

#include "netstack/core/log.h"
#include "netstack/multistream/multistream.h"
#include "netstack/muxer/yamux/yamux_connection.h"
#include "netstack/security/noise/noise.h"
#include "netstack/security/noise/noise_session.h"

namespace netstack {

UpgradeConfig noise_yamux_upgrade(IdentityKey identity) {
  // The protocol id is what gets negotiated and the factory is what runs afterwards, so the two
  // must belong to the same muxer.
  return UpgradeConfig{std::move(identity), std::string(yamux::kProtocolId), yamux::muxer_factory()};
}

awaitable<Result<MuxedConnectionPtr>> upgrade_outbound(StreamPtr raw, const UpgradeConfig& config,
                                                       Multiaddr local, Multiaddr remote,
                                                       std::optional<PeerId> expected) {
  auto proposed = co_await multistream::dial_select_lazy(std::move(raw), std::string(noise::kProtocolId));
  if (!proposed) co_return proposed.error();
  // `expected` is handed to the handshake, so the peer id is settled before any muxer is proposed;
  // an empty value names no particular peer.
  auto secure = co_await noise::secure_outbound(std::move(*proposed), config.identity, std::move(expected));
  if (!secure) co_return secure.error();
  auto muxed = co_await multistream::dial_select_lazy(std::move(secure->stream), config.muxer_protocol);
  if (!muxed) co_return muxed.error();
  co_return config.muxer(SecuredConnection{std::move(*muxed), PeerId::from_public_key(config.identity.public_key()),
                                           std::move(secure->remote_peer), std::move(secure->remote_key),
                                           std::move(local), std::move(remote), Role::dialer});
}

awaitable<Result<MuxedConnectionPtr>> upgrade_inbound(StreamPtr raw, const UpgradeConfig& config,
                                                      Multiaddr local, Multiaddr remote) {
  const std::vector<std::string> security{std::string(noise::kProtocolId)};
  if (auto p = co_await multistream::listen_select(*raw, security); !p) {
    // listen_select only borrows the stream, so on failure this function still owns it and resets
    // it. secure_inbound below takes ownership instead, which is why its failure needs no reset
    // here.
    raw->reset();
    co_return p.error();
  }
  auto secure = co_await noise::secure_inbound(std::move(raw), config.identity);
  if (!secure) co_return secure.error();
  const std::vector<std::string> muxers{config.muxer_protocol};
  if (auto p = co_await multistream::listen_select(*secure->stream, muxers); !p) {
    secure->stream->reset();
    co_return p.error();
  }
  co_return config.muxer(SecuredConnection{std::move(secure->stream),
                                           PeerId::from_public_key(config.identity.public_key()),
                                           std::move(secure->remote_peer), std::move(secure->remote_key),
                                           std::move(local), std::move(remote), Role::listener});
}

}  // namespace netstack

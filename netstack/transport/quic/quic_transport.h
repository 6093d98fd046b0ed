// The QUIC transport: "/ip4|ip6/<ip>/udp/<port>/quic-v1" addresses, QUIC
// version 1 with the libp2p TLS handshake; connections come out
// authenticated and multiplexed, with no further upgrade. A listener's UDP
// socket is shared with dials of its IP family; without a listener, dials
// leave from one socket of the transport's own.
//
// Threading: the transport, its listeners, connections and streams live on
// the executor given to make(), which must not run handlers concurrently.
#pragma once

#include <memory>

#include "netstack/core/identity_key.h"
#include "netstack/transport/quic/quic_config.h"
#include "netstack/transport/quic/quic_endpoint.h"
#include "netstack/transport/transport.h"

namespace netstack::quic {

class QuicTransport final : public Transport {
 public:
  static Result<std::unique_ptr<QuicTransport>> make(const Executor& ex, const IdentityKey& key,
                                                     const Config& config = {});
  ~QuicTransport() override;

  bool can_dial(const Multiaddr& addr) const override;
  bool can_listen(const Multiaddr& addr) const override;
  awaitable<Result<MuxedConnectionPtr>> dial(const Multiaddr& addr) override;
  Result<ListenerPtr> listen(const Multiaddr& addr) override;

 private:
  QuicTransport(const Executor& ex, const IdentityKey& key, const Config& config,
                std::shared_ptr<const TlsContext> tls);
  Result<std::shared_ptr<Endpoint>> dial_endpoint(const UdpEndpoint& remote);

  Executor ex_;
  IdentityKey key_;
  PeerId local_peer_;
  Config config_;
  std::shared_ptr<const TlsContext> tls_;
  std::vector<std::weak_ptr<Endpoint>> listening_;
  std::shared_ptr<Endpoint> dial_v4_, dial_v6_;
};

}  // namespace netstack::quic

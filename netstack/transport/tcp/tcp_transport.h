// TCP: /ip4 or /ip6 with /tcp (optionally ending in /p2p/<id>), TCP_NODELAY
// on, listen backlog 1024, every connection upgraded (multistream, Noise,
// muxer) within kConnectionUpgradeTimeout.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>

#include "netstack/transport/transport.h"
#include "netstack/transport/upgrade.h"

namespace netstack::tcp {

inline constexpr int kListenBacklog = 1024;

// The raw socket as a Stream (close_write is a TCP half-close).
StreamPtr make_tcp_stream(asio::ip::tcp::socket socket);

// The endpoint of an /ip4|ip6/.../tcp/... address; nullopt for other shapes.
std::optional<asio::ip::tcp::endpoint> to_endpoint(const Multiaddr& addr);
Multiaddr to_multiaddr(const asio::ip::tcp::endpoint& ep);

class TcpTransport final : public Transport {
 public:
  TcpTransport(Executor ex, std::shared_ptr<const UpgradeConfig> upgrade);

  bool can_dial(const Multiaddr& addr) const override;
  bool can_listen(const Multiaddr& addr) const override;
  awaitable<Result<MuxedConnectionPtr>> dial(const Multiaddr& addr) override;
  Result<ListenerPtr> listen(const Multiaddr& addr) override;

 private:
  Executor ex_;
  std::shared_ptr<const UpgradeConfig> upgrade_;
};

}  // namespace netstack::tcp

/*
 * Opens UDP endpoints for listening and dialing and wraps the connections they yield as
 * multiplexed ones. All endpoints share one TLS context and therefore one certificate. A listener
 * owns its endpoint, while the transport keeps only a weak reference, so that dials can reuse the
 * socket without prolonging its life. When no listener of the right IP family exists, a dial falls
 * back to an endpoint the transport opens once and keeps.
 */
#include "netstack/transport/quic/quic_transport.h"

#include "netstack/core/log.h"
#include "netstack/transport/quic/quic_stream.h"

namespace netstack::quic {
namespace {

class QuicListener final : public Listener {
 public:
  // The address is read through ep_, which works because ep_ is declared, and so initialised,
  // before address_.
  explicit QuicListener(std::shared_ptr<Endpoint> ep) : ep_(std::move(ep)), address_(multiaddr_of(ep_->local_endpoint())) {
    ep_->set_accepting(true);
  }
  ~QuicListener() override { close(); }

  const Multiaddr& local_address() const override { return address_; }

  awaitable<Result<MuxedConnectionPtr>> accept() override {
    if (!ep_) co_return netstack::Error::connection_closed;
    // The local copy keeps the endpoint alive across the wait even if close() drops the member
    // meanwhile.
    auto ep = ep_;  // close() may run while we wait
    auto state = co_await ep->accept();
    if (!state) co_return state.error();
    co_return MuxedConnectionPtr(std::make_unique<QuicMuxedConnection>(std::move(*state)));
  }

  void set_inbound_gate(std::shared_ptr<InboundGate> gate) override {
    if (ep_) ep_->set_inbound_gate(std::move(gate));
  }

  // May be called repeatedly: after the first call ep_ is empty and later ones return at once. The
  // destructor relies on this. Accepting is switched off explicitly because others may still hold
  // the endpoint.
  void close() override {
    if (!ep_) return;
    ep_->set_accepting(false);
    ep_.reset();
  }

 private:
  std::shared_ptr<Endpoint> ep_;
  Multiaddr address_;
};

}  // namespace

Result<std::unique_ptr<QuicTransport>> QuicTransport::make(const Executor& ex, const IdentityKey& key,
                                                           const Config& config) {
  // The TLS context is made here, not in the constructor, because it can fail and a constructor
  // couldn't return the error.
  auto tls = TlsContext::make(key);
  if (!tls) return tls.error();
  return std::unique_ptr<QuicTransport>(new QuicTransport(ex, key, config, std::move(*tls)));
}

QuicTransport::QuicTransport(const Executor& ex, const IdentityKey& key, const Config& config,
                             std::shared_ptr<const TlsContext> tls)
    : ex_(ex),
      key_(key),
      local_peer_(PeerId::from_public_key(key.public_key())),
      config_(config),
      tls_(std::move(tls)) {}

QuicTransport::~QuicTransport() {
  for (auto* ep : {&dial_v4_, &dial_v6_}) {
    // Undoes the set_keep_open(true) from dial_endpoint() for whichever fallback endpoints were
    // opened.
    if (*ep) (*ep)->set_keep_open(false);
  }
}

bool QuicTransport::can_dial(const Multiaddr& addr) const { return udp_endpoint_of(addr).has_value(); }

bool QuicTransport::can_listen(const Multiaddr& addr) const {
  return udp_endpoint_of(addr).has_value() && !addr.peer_id();
}

// Picks the first live listening endpoint of the remote's family and drops expired entries as it
// meets them. Entries after the match aren't examined, so stale ones can remain until a later
// call.
Result<std::shared_ptr<Endpoint>> QuicTransport::dial_endpoint(const UdpEndpoint& remote) {
  const bool v6 = remote.address().is_v6();
  for (auto it = listening_.begin(); it != listening_.end();) {
    auto ep = it->lock();
    if (!ep) {
      it = listening_.erase(it);
      continue;
    }
    if (ep->local_endpoint().address().is_v6() == v6) return ep;
    ++it;
  }
  auto& own = v6 ? dial_v6_ : dial_v4_;
  if (!own) {
    // Port 0 lets the system choose a free port. The endpoint is stored per family, so later dials
    // reuse this socket.
    const UdpEndpoint any = v6 ? UdpEndpoint(asio::ip::udp::v6(), 0) : UdpEndpoint(asio::ip::udp::v4(), 0);
    auto ep = Endpoint::open(ex_, any, config_, tls_, local_peer_);
    if (!ep) return ep.error();
    own = std::move(*ep);
    own->set_keep_open(true);
  }
  return own;
}

awaitable<Result<MuxedConnectionPtr>> QuicTransport::dial(const Multiaddr& addr) {
  auto remote = udp_endpoint_of(addr);
  if (!remote) co_return netstack::Error::unsupported_address;
  auto ep = dial_endpoint(*remote);
  if (!ep) co_return ep.error();
  // The endpoint pointer lives in the coroutine frame, so the endpoint can't vanish while the dial
  // is pending. The peer id is passed on as it was found in the address.
  auto state = co_await (*ep)->dial(*remote, addr.peer_id());
  if (!state) co_return state.error();
  co_return MuxedConnectionPtr(std::make_unique<QuicMuxedConnection>(std::move(*state)));
}

Result<ListenerPtr> QuicTransport::listen(const Multiaddr& addr) {
  auto local = udp_endpoint_of(addr);
  if (!local || addr.peer_id()) return netstack::Error::unsupported_address;
  auto ep = Endpoint::open(ex_, *local, config_, tls_, local_peer_);
  if (!ep) return ep.error();
  // The weak reference has to be taken before the pointer is moved into the listener below.
  listening_.push_back(*ep);
  NETSTACK_INFO("netstack::quic", "listening on {}", multiaddr_of((*ep)->local_endpoint()).to_string());
  return ListenerPtr(std::make_unique<QuicListener>(std::move(*ep)));
}

}  // namespace netstack::quic

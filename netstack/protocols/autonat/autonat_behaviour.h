// The AutoNAT behaviour: client and server in one.
//
// Client: from boot_delay after construction on, one probe at a time asks a
// connected peer (not reached through a relay and, with only_global_ips, not
// observed at a private address; each asked at most once per
// throttle_server_period) to dial us back at our listen and external
// addresses (at most max_peer_addresses, relayed ones left out). The
// outcome moves the NAT status (autonat_client_state.h); a flip is reported
// as StatusChanged with the old and the new status.
//
// A Public status confirms its address: each probe that reports the address
// we are Public at adds it to the swarm's external addresses (the swarm
// ignores one it has). A peer's word alone is not taken for it: the address
// a server names must be one we asked about, its IP aside (the server dials
// the IP it sees us at). A Private status withdraws nothing.
//
// Server: a DIAL on an inbound stream is answered when the requester is the
// connection's peer, the connection is not relayed, the peer is observed at
// a global address (with only_global_ips) and the rate limits allow; the
// requested addresses are dialled back at the observed IP only
// (autonat_server_state.h). Refusals are answered with their status code:
// E_BAD_REQUEST for a malformed request or a peer id that is not the
// sender's, E_DIAL_REFUSED for the rest; a failed dial-back with
// E_DIAL_ERROR. A successful dial-back connection is closed again.
//
// Threading: the swarm's executor only.
#pragma once

#include <boost/asio/experimental/channel.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>

#include "netstack/protocols/autonat/autonat.h"
#include "netstack/protocols/autonat/autonat_client_state.h"
#include "netstack/protocols/autonat/autonat_message.h"
#include "netstack/protocols/autonat/autonat_server_state.h"
#include "netstack/swarm/behaviour.h"

namespace netstack::autonat {

class Behaviour final : public netstack::QueuedBehaviour<Event> {
 public:
  explicit Behaviour(Config config = {});
  ~Behaviour() override;

  std::vector<std::string> inbound_protocols() const override { return {std::string(kProtocolId)}; }
  bool accepts_inbound_protocol(std::string_view p) const override { return p == kProtocolId; }
  void on_inbound_stream(const ConnectionInfo& info, StreamPtr stream) override;
  void on_connection_established(const ConnectionInfo& info, std::size_t established) override;
  void on_dial_failure(const std::optional<PeerId>& peer, ErrorCode error) override;
  void on_new_listen_address(const Multiaddr& addr) override;

  const NatStatus& status() const { return client_.status(); }
  std::size_t confidence() const { return client_.confidence(); }

 private:
  using DialBackWaiter = asio::experimental::channel<void(ErrorCode, ConnectionId, Multiaddr)>;
  struct DialBack {
    std::vector<Multiaddr> addresses;  // without /p2p/
    std::shared_ptr<DialBackWaiter> waiter;
  };

  void start();
  awaitable<void> probe_loop();
  awaitable<void> probe();
  awaitable<Result<DialResponse>> ask(PeerId server, std::vector<Multiaddr> addresses);
  std::vector<PeerId> server_candidates() const;
  std::vector<Multiaddr> probe_addresses() const;
  awaitable<void> serve(ConnectionInfo info, StreamPtr stream);
  awaitable<DialResponse> answer(const ConnectionInfo& info, BytesView body);
  awaitable<Result<Multiaddr>> dial_back(const PeerId& peer, std::vector<Multiaddr> addresses);

  Config config_;
  ClientState client_;
  ServerState server_;
  std::shared_ptr<bool> alive_;
  bool started_ = false;
  std::unordered_map<PeerId, DialBack> dial_backs_;
};

}  // namespace netstack::autonat

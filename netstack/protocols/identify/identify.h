// Identify 1.0.0 and push: peers tell each other their key, versions,
// listen addresses, protocols and the address they see us at. A request is
// made on every new connection and then every 300 s; the listen addresses
// of the last 100 peers heard from are kept and offered for dials by id.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "netstack/core/deadline.h"
#include "netstack/swarm/behaviour.h"
#include "netstack/swarm/connection_schedule.h"

namespace netstack::identify {

inline constexpr std::string_view kProtocolId = "/ipfs/id/1.0.0";
inline constexpr std::string_view kPushProtocolId = "/ipfs/id/push/1.0.0";
// Largest identify message read from a peer.
inline constexpr std::size_t kMaxMessageSize = 64 * 1024;
inline constexpr std::string_view kDefaultAgentVersion = "netstack/0.1.0";

struct Config {
  std::string protocol_version;
  std::string agent_version = std::string(kDefaultAgentVersion);
  Duration interval = std::chrono::seconds(300);
  Duration timeout = std::chrono::seconds(10);
  // Peers whose listen addresses are remembered (0: none).
  std::size_t cache_size = 100;
};

struct Info {
  std::optional<PublicKey> public_key;
  std::string protocol_version;
  std::string agent_version;
  std::vector<Multiaddr> listen_addrs;  // undecodable entries are skipped
  std::vector<std::string> protocols;
  std::optional<Multiaddr> observed_addr;
};

Bytes encode(const Info& info);
// Bounded by kMaxMessageSize; Error::malformed for bytes that do not decode.
Result<Info> decode(BytesView message);

struct Received {
  PeerId peer;
  ConnectionId connection;
  Info info;
};
struct Sent {
  PeerId peer;
  ConnectionId connection;
};
struct Pushed {
  PeerId peer;
  ConnectionId connection;
  Info info;
};
struct Failed {
  PeerId peer;
  ConnectionId connection;
  ErrorCode error;
};
using Event = std::variant<Received, Sent, Pushed, Failed>;

class Behaviour final : public netstack::QueuedBehaviour<Event> {
 public:
  explicit Behaviour(Config config)
      : config_(std::move(config)), due_([this](ConnectionId id) { start_request(id); }) {}

  std::vector<std::string> inbound_protocols() const override {
    return {std::string(kProtocolId), std::string(kPushProtocolId)};
  }
  bool accepts_inbound_protocol(std::string_view p) const override {
    return p == kProtocolId || p == kPushProtocolId;
  }
  void on_inbound_stream(const ConnectionInfo& info, StreamPtr stream) override;
  void on_connection_established(const ConnectionInfo& info, std::size_t established) override;
  void on_connection_closed(const ConnectionInfo& info, std::size_t remaining) override;
  std::vector<Multiaddr> addresses_of_peer(const PeerId& peer) override;

  // Sends our current information to every connection of these peers.
  void push(const std::vector<PeerId>& peers);

  // What we tell a peer on `connection`.
  Info local_info(const ConnectionInfo& connection) const;

 private:
  void start_request(ConnectionId id);
  awaitable<void> request_once(ConnectionId id);
  awaitable<void> answer(ConnectionInfo info, StreamPtr stream);
  awaitable<void> receive_push(ConnectionInfo info, StreamPtr stream);
  awaitable<void> send_push(ConnectionInfo info);
  // Checks the key against the connection and caches addresses.
  bool accept_info(const ConnectionInfo& conn, const Info& info);

  Config config_;
  // Most recently heard-from peers first.
  std::list<std::pair<PeerId, std::vector<Multiaddr>>> cache_;
  std::unordered_map<PeerId, decltype(cache_)::iterator> cache_index_;
  // The next request of each connection not asking now.
  ConnectionSchedule due_;
};

}  // namespace netstack::identify

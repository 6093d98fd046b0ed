// The one behaviour of the swarm: twelve sub-behaviours in a fixed order,
// each running one protocol or discovery mechanism, with their settings.
// The swarm notifies them and reports their events in field order; the
// service takes each event as one ComposedBehaviourEvent.
//
// Threading: built and used on the network service's strand only.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "netstack/discovery/mdns/mdns_behaviour.h"
#include "netstack/protocols/autonat/autonat_behaviour.h"
#include "netstack/protocols/dcutr/dcutr.h"
#include "netstack/protocols/identify/identify.h"
#include "netstack/protocols/kad/kad_behaviour.h"
#include "netstack/protocols/ping/ping.h"
#include "netstack/protocols/relay/relay_client.h"
#include "netstack/protocols/request_response/request_response_behaviour.h"
#include "netstack/swarm/swarm.h"
#include "src/app/app_error.h"

namespace ostrel::p2p {

inline constexpr std::string_view kIdentifyProtocolVersion = "/ostrel/1.0.0";
inline constexpr std::string_view kKademliaProtocol = "/ostrel/kad/1.0.0";
inline constexpr std::string_view kIdentityProtocol = "/ostrel/identity/1.0.0";
inline constexpr std::string_view kMessagingProtocol = "/ostrel/messaging/1.0.0";
inline constexpr std::string_view kContentProtocol = "/ostrel/content/1.0.0";
inline constexpr std::string_view kBoardProtocol = "/ostrel/board/1.0.0";
inline constexpr std::string_view kMediaProtocol = "/ostrel/media/1.0.0";

// Request-response settings: requests time out after 10 s (60 s on media),
// an inbound request is read within 10 s on every protocol, 100 streams at
// once per behaviour, requests read up to 1 MiB and responses up to 10 MiB
// (media answers up to records::kMaxMediaAnswerBytes: a 10 MiB file and the
// rest of its answer).
// The five behaviours carry CBOR records as bytes; their handlers decode them.
inline constexpr std::chrono::seconds kRequestTimeout{10};
inline constexpr std::chrono::seconds kMediaRequestTimeout{60};
inline constexpr std::chrono::seconds kRequestReadTimeout{10};
inline constexpr std::size_t kMaxConcurrentStreams = 100;
// Bytes the inbound requests of all peers on the five protocols may hold at
// once; past it new inbound streams are reset.
inline constexpr std::size_t kInboundRequestBudget = 64 * 1024 * 1024;
// Connections one peer may hold open to us; more inbound ones are refused.
inline constexpr std::size_t kMaxConnectionsPerPeer = 8;
inline constexpr std::chrono::seconds kKademliaQueryTimeout{60};
inline constexpr std::chrono::seconds kMdnsTtl{360};
inline constexpr std::chrono::seconds kMdnsQueryInterval{300};

namespace behaviour_event {
struct Ping { netstack::ping::Event event; };
struct Identify { netstack::identify::Event event; };
struct Kademlia { netstack::kad::Event event; };
struct Mdns { netstack::mdns::Event event; };
struct RelayClient { netstack::relay::Event event; };
struct Dcutr { netstack::dcutr::Event event; };
struct Autonat { netstack::autonat::Event event; };
struct Identity { netstack::request_response::Event event; };
struct Messaging { netstack::request_response::Event event; };
struct Content { netstack::request_response::Event event; };
struct Board { netstack::request_response::Event event; };
struct Media { netstack::request_response::Event event; };
}  // namespace behaviour_event

// One variant per field, in field order.
using ComposedBehaviourEvent =
    std::variant<behaviour_event::Ping, behaviour_event::Identify, behaviour_event::Kademlia, behaviour_event::Mdns,
                 behaviour_event::RelayClient, behaviour_event::Dcutr, behaviour_event::Autonat,
                 behaviour_event::Identity, behaviour_event::Messaging, behaviour_event::Content,
                 behaviour_event::Board, behaviour_event::Media>;

class ComposedBehaviour {
 public:
  // Builds the sub-behaviours in field order with their settings, taking
  // the relay client whose transport half the caller gave the swarm. `ex`
  // is the swarm's executor (mDNS opens its sockets on it). Fails with the
  // text "Failed to create mDNS behaviour: <cause>" when mDNS cannot start.
  // Without `with_mdns` there is no mDNS behaviour at all: nothing is
  // announced or looked for on the local network.
  static boost::system::result<std::unique_ptr<ComposedBehaviour>, std::string> create(
      const netstack::Executor& ex, const netstack::PeerId& local_peer, const netstack::PublicKey& local_key,
      std::unique_ptr<netstack::relay::Client> relay_client, bool with_mdns = true);
  ComposedBehaviour(const ComposedBehaviour&) = delete;
  ComposedBehaviour& operator=(const ComposedBehaviour&) = delete;

  // Adds every sub-behaviour to the swarm, in field order; DCUtR only while
  // it is switched on (never).
  void attach_to(netstack::Swarm& swarm);

  // The next event of the sub-behaviour the swarm named as ready, or of the
  // first one (in field order) that has one when `ready` is none of ours.
  std::optional<ComposedBehaviourEvent> poll(const netstack::Behaviour* ready = nullptr);
  // Whether `b` is one of the sub-behaviours.
  bool owns(const netstack::Behaviour* b) const;

  // Fields, in the order the swarm polls them.
  netstack::ping::Behaviour ping;
  netstack::identify::Behaviour identify;
  netstack::kad::Behaviour kademlia;
  std::unique_ptr<netstack::mdns::Behaviour> mdns;  // null while local discovery is off
  std::unique_ptr<netstack::relay::Client> relay_client;
  std::unique_ptr<netstack::dcutr::Behaviour> dcutr;  // switched off
  netstack::autonat::Behaviour autonat;
  netstack::request_response::Behaviour identity;
  netstack::request_response::Behaviour messaging;
  netstack::request_response::Behaviour content;
  netstack::request_response::Behaviour board;
  netstack::request_response::Behaviour media;

 private:
  ComposedBehaviour(const netstack::PeerId& local_peer, const netstack::PublicKey& local_key);
  std::optional<ComposedBehaviourEvent> poll_one(const netstack::Behaviour* which);
};

}  // namespace ostrel::p2p

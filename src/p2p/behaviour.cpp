#include "src/p2p/behaviour.h"

#include "src/records/media_records.h"

namespace ostrel::p2p {
namespace {

netstack::identify::Config identify_config() {
  netstack::identify::Config c;
  c.protocol_version = std::string(kIdentifyProtocolVersion);
  // Agent version: the stack's own; a first request per connection, then
  // every 300 s; addresses of up to 100 peers remembered.
  c.interval = std::chrono::seconds(300);
  c.cache_size = 100;
  return c;
}

netstack::kad::Config kademlia_config() {
  netstack::kad::Config c;
  c.protocol = std::string(kKademliaProtocol);
  c.query_timeout = kKademliaQueryTimeout;
  // The stack's defaults are the rest: k = 20, alpha = 3, 60 s pending
  // time-out, 48 h record and provider lifetimes, records replicated every
  // hour and our own published every 22 h, a found record cached at 1 peer,
  // 16 KiB messages, a bootstrap every 300 s (throttle 500 ms), 1024
  // records of 66,560 bytes.
  return c;
}

// One budget for the inbound requests of all five protocols.
std::shared_ptr<netstack::request_response::InboundBudget> shared_inbound_budget() {
  return std::make_shared<netstack::request_response::InboundBudget>(kInboundRequestBudget);
}

netstack::request_response::Config rr_config(std::string_view protocol, std::chrono::seconds timeout,
                                             std::shared_ptr<netstack::request_response::InboundBudget> budget,
                                             std::size_t max_response = netstack::request_response::kMaxResponseSize) {
  netstack::request_response::Config c;
  c.protocol = std::string(protocol);
  c.request_timeout = timeout;
  c.request_read_timeout = kRequestReadTimeout;
  c.max_concurrent_streams = kMaxConcurrentStreams;
  c.max_request_size = netstack::request_response::kMaxRequestSize;
  c.max_response_size = max_response;
  c.inbound_budget = std::move(budget);
  return c;
}

}  // namespace

ComposedBehaviour::ComposedBehaviour(const netstack::PeerId& local_peer, const netstack::PublicKey&)
    : ping(netstack::ping::Config{std::chrono::seconds(15), std::chrono::seconds(20)}),
      identify(identify_config()),
      kademlia(local_peer, kademlia_config()),
      // The stack's defaults: first probe after 15 s, then every 90 s until
      // confident (3), every 900 s after; 30 s per probe; a server reused
      // once per 90 s; global addresses only; as a server 16 addresses per
      // probe, 30 probes a second in all and 3 per peer.
      autonat(netstack::autonat::Config{}),
      identity(rr_config(kIdentityProtocol, kRequestTimeout, shared_inbound_budget())),
      messaging(rr_config(kMessagingProtocol, kRequestTimeout, identity.config().inbound_budget)),
      content(rr_config(kContentProtocol, kRequestTimeout, identity.config().inbound_budget)),
      board(rr_config(kBoardProtocol, kRequestTimeout, identity.config().inbound_budget)),
      media(rr_config(kMediaProtocol, kMediaRequestTimeout, identity.config().inbound_budget,
                      records::kMaxMediaAnswerBytes)) {}

boost::system::result<std::unique_ptr<ComposedBehaviour>, std::string> ComposedBehaviour::create(
    const netstack::Executor& ex, const netstack::PeerId& local_peer, const netstack::PublicKey& local_key,
    std::unique_ptr<netstack::relay::Client> relay_client, bool with_mdns) {
  if (!relay_client) return std::string("no relay client");
  std::unique_ptr<ComposedBehaviour> b(new ComposedBehaviour(local_peer, local_key));
  if (with_mdns) {
    netstack::mdns::Config mc;
    mc.ttl = kMdnsTtl;
    mc.query_interval = kMdnsQueryInterval;
    mc.enable_ipv6 = false;
    // Its sockets open once the network listens (NetworkService::run).
    mc.start_at_once = false;
    auto mdns = netstack::mdns::Behaviour::create(ex, local_peer, mc);
    if (!mdns) return "Failed to create mDNS behaviour: " + mdns.error().message();
    b->mdns = std::move(*mdns);
  }
  b->relay_client = std::move(relay_client);
  auto dcutr = netstack::dcutr::Behaviour::create(netstack::dcutr::Config{.enabled = false});
  if (!dcutr) return "Failed to create DCUtR behaviour: " + dcutr.error().message();
  b->dcutr = std::move(*dcutr);
  return b;
}

void ComposedBehaviour::attach_to(netstack::Swarm& swarm) {
  swarm.add_behaviour(ping);
  swarm.add_behaviour(identify);
  swarm.add_behaviour(kademlia);
  if (mdns) swarm.add_behaviour(*mdns);
  swarm.add_behaviour(*relay_client);
  if (dcutr->enabled()) swarm.add_behaviour(*dcutr);
  swarm.add_behaviour(autonat);
  swarm.add_behaviour(identity);
  swarm.add_behaviour(messaging);
  swarm.add_behaviour(content);
  swarm.add_behaviour(board);
  swarm.add_behaviour(media);
}

bool ComposedBehaviour::owns(const netstack::Behaviour* b) const {
  return b == &ping || b == &identify || b == &kademlia || b == mdns.get() || b == relay_client.get() ||
         b == dcutr.get() || b == &autonat || b == &identity || b == &messaging ||
         b == &content || b == &board || b == &media;
}

std::optional<ComposedBehaviourEvent> ComposedBehaviour::poll_one(const netstack::Behaviour* which) {
  using namespace behaviour_event;
  if (which == &ping) {
    if (auto e = ping.poll()) return Ping{std::move(*e)};
  } else if (which == &identify) {
    if (auto e = identify.poll()) return Identify{std::move(*e)};
  } else if (which == &kademlia) {
    if (auto e = kademlia.poll()) return Kademlia{std::move(*e)};
  } else if (mdns && which == mdns.get()) {
    if (auto e = mdns->poll()) return Mdns{std::move(*e)};
  } else if (which == relay_client.get()) {
    if (auto e = relay_client->poll()) return RelayClient{std::move(*e)};
  } else if (which == dcutr.get()) {
    if (auto e = dcutr->poll()) return Dcutr{std::move(*e)};
  } else if (which == &autonat) {
    if (auto e = autonat.poll()) return Autonat{std::move(*e)};
  } else if (which == &identity) {
    if (auto e = identity.poll()) return Identity{std::move(*e)};
  } else if (which == &messaging) {
    if (auto e = messaging.poll()) return Messaging{std::move(*e)};
  } else if (which == &content) {
    if (auto e = content.poll()) return Content{std::move(*e)};
  } else if (which == &board) {
    if (auto e = board.poll()) return Board{std::move(*e)};
  } else if (which == &media) {
    if (auto e = media.poll()) return Media{std::move(*e)};
  }
  return std::nullopt;
}

std::optional<ComposedBehaviourEvent> ComposedBehaviour::poll(const netstack::Behaviour* ready) {
  if (ready != nullptr && owns(ready)) {
    if (auto e = poll_one(ready)) return e;
  }
  const netstack::Behaviour* order[] = {&ping, &identify, &kademlia, mdns.get(), relay_client.get(), dcutr.get(),
                                        &autonat, &identity, &messaging, &content, &board, &media};
  for (const auto* b : order) {
    if (b != nullptr && b->has_events())
      if (auto e = poll_one(b)) return e;
  }
  return std::nullopt;
}

}  // namespace ostrel::p2p

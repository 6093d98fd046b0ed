// Events of the composed behaviour: ping, identify, Kademlia, mDNS, the
// relay client and AutoNAT keep the service's picture of the network
// current; the request-response protocols go to their handlers.
#include <algorithm>

#include "src/logging/log.h"
#include "src/logging/log_rate_limiter.h"
#include "src/p2p/network.h"

// g++ 12 misreads Asio's coroutine frame allocator in some coroutines here
// (a false -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::p2p {
namespace {
// Routes each event of the composed behaviour to the handler for its protocol and updates the
// service's records from it. Identify fills in connected_peers_, feeds Kademlia and triggers a
// relay reservation waiting in pending_relay_reservations_; mDNS maintains discovered_peers_ and
// tells the application about peers found and lost. Relay and AutoNAT events are reduced to the
// few that change reachability and passed on. Handlers that send events or do further work are
// coroutines and are awaited, so handling one event may suspend.
constexpr std::string_view kLog = kNetworkLogTarget;
}

// The event is taken by value so that the handlers can move large parts, such as request bytes and
// reply channels, out of it.
awaitable<void> NetworkService::handle_behaviour_event(ComposedBehaviourEvent event) {
  using namespace behaviour_event;
  if (auto* e = std::get_if<Ping>(&event)) {
    handle_ping_event(e->event);
  } else if (auto* e = std::get_if<Identify>(&event)) {
    handle_identify_event(std::move(e->event));
  } else if (auto* e = std::get_if<Kademlia>(&event)) {
    handle_kademlia_event(e->event);
  } else if (auto* e = std::get_if<Mdns>(&event)) {
    co_await handle_mdns_event(std::move(e->event));
  } else if (auto* e = std::get_if<RelayClient>(&event)) {
    co_await handle_relay_client_event(std::move(e->event));
  } else if (std::holds_alternative<Dcutr>(event)) {
    // Never produced: the behaviour is switched off.
  } else if (auto* e = std::get_if<Autonat>(&event)) {
    co_await handle_autonat_event(std::move(e->event));
  } else if (auto* e = std::get_if<Identity>(&event)) {
    co_await handle_identity_event(std::move(e->event));
  } else if (auto* e = std::get_if<Messaging>(&event)) {
    co_await handle_messaging_event(std::move(e->event));
  } else if (auto* e = std::get_if<Content>(&event)) {
    co_await handle_content_event(std::move(e->event));
  } else if (auto* e = std::get_if<Board>(&event)) {
    co_await handle_board_protocol_event(std::move(e->event));
  } else if (auto* e = std::get_if<Media>(&event)) {
    co_await handle_media_event(std::move(e->event));
  }
}

void NetworkService::handle_ping_event(const netstack::ping::Event& e) {
  // A failed ping changes nothing and is not logged.
  if (e.rtt) {
    const std::string peer = e.peer.to_base58();
    OSTREL_ABOUT_PEER(logging::Level::Debug, kLog, *strangers_, peer, "", "Ping to {} succeeded: {}", peer,
                      format_rtt(std::chrono::duration_cast<std::chrono::nanoseconds>(*e.rtt)));
  }
}

// Handles what a peer tells about itself: first the connection's details, then the routing table,
// and last a relay reservation that was waiting for this peer to be identified.
void NetworkService::handle_identify_event(netstack::identify::Event event) {
  // Sent, pushed and failed identify events are dropped without a line.
  auto* e = std::get_if<netstack::identify::Received>(&event);
  if (!e) return;
  const PeerId& peer = e->peer;
  // Text chosen by the peer, so it is clipped before it is logged or kept. It is moved into the
  // connection record only after the log line has used it.
  std::string agent = clip_peer_text(e->info.agent_version);
  const std::string peer_text = peer.to_base58();
  OSTREL_ABOUT_PEER(logging::Level::Debug, kLog, *strangers_, peer_text, "identified", "Identified peer: {} - {}",
                    peer_text, agent);
  // The connection may already be gone when identify arrives. The details are then discarded,
  // while the steps below still run.
  if (auto it = connected_peers_.find(peer); it != connected_peers_.end()) {
    it->second.protocol_version = clip_peer_text(e->info.protocol_version);
    it->second.agent_version = std::move(agent);
  }
  auto& kademlia = swarm_->behaviour().kademlia;
  // Lets a peer that speaks our Kademlia protocol enter the routing table.
  kademlia.on_peer_protocols(peer, e->info.protocols, e->info.listen_addrs);
  for (const auto& a : e->info.listen_addrs) kademlia.add_address(peer, a);

  // Most peers have no entry here and end at this point; a reservation is requested only from a
  // peer that was noted as a relay beforehand.
  auto pending = pending_relay_reservations_.find(peer);
  if (pending == pending_relay_reservations_.end()) return;
  // Consumed by this identify, whether or not the listen request is taken.
  const Multiaddr circuit = pending->second.with(netstack::Proto::p2p_circuit);
  // The circuit address was built as a separate value, so it survives the erase. Removing the
  // entry keeps a repeated identify from the same relay from opening a second listener.
  pending_relay_reservations_.erase(pending);
  OSTREL_INFO(kLog, "Requesting relay reservation on {} (post-identify)", circuit.to_string());
  // Success means that the listener is registered, not that the relay agreed; the grant comes
  // later as ReservationAccepted.
  if (auto l = swarm_->swarm().listen_on(circuit); l) {
    OSTREL_INFO(kLog, "Relay listener registered: ListenerId({}) on {}", l->value, circuit.to_string());
  } else {
    OSTREL_WARN(kLog, "Failed to request relay reservation {}: {}", circuit.to_string(), l.error().message());
  }
}

void NetworkService::handle_kademlia_event(const netstack::kad::Event& e) {
  if (auto* r = std::get_if<netstack::kad::RoutingUpdated>(&e)) {
    // Follows a peer's identify: a stranger's goes through their shared budget.
    const std::string peer = r->peer.to_base58();
    OSTREL_ABOUT_PEER(logging::Level::Debug, kLog, *strangers_, peer, "kademlia-routing",
                      "Kademlia routing updated for peer: {}", peer);
  }
}

// Keeps the known local addresses per peer. An announcement is reported for each address, so a
// peer found at two addresses gives two PeerDiscovered events, but PeerExpired is sent once, when
// the last address is gone.
awaitable<void> NetworkService::handle_mdns_event(netstack::mdns::Event event) {
  if (auto* d = std::get_if<netstack::mdns::Discovered>(&event)) {
    for (const auto& [peer, address] : d->peers) {
      OSTREL_INFO(kLog, "mDNS discovered peer: {} at {}", peer.to_base58(), address.to_string());
      // The first address creates the peer's entry. The record is updated before the event is
      // sent, so a receiver that acts on it finds the address in place.
      discovered_peers_[peer].push_back(address);
      swarm_->behaviour().kademlia.add_address(peer, address);
      NetworkEvent event = events::PeerDiscovered{peer.to_base58()};
      co_await send_event(std::move(event));
    }
    co_return;
  }
  // Relies on the event being one of two kinds: what is not Discovered must be Expired, or
  // std::get throws.
  auto& expired = std::get<netstack::mdns::Expired>(event);
  for (const auto& [peer, address] : expired.peers) {
    OSTREL_PEER_DEBUG(kLog, peer.to_base58(), "mdns-expired", "mDNS peer expired: {} at {}", peer.to_base58(),
                      address.to_string());
    auto it = discovered_peers_.find(peer);
    // An expiry for a peer that is not on record is skipped and sends no event.
    if (it == discovered_peers_.end()) continue;
    // Removes all equal entries, so an address that was announced twice is gone after one expiry.
    // With A and B known, the expiry of A leaves B and reports nothing; that of B then empties the
    // list.
    std::erase(it->second, address);
    if (it->second.empty()) {
      // Erased before the wait below, because the iterator must not be relied on after a
      // suspension.
      discovered_peers_.erase(it);
      NetworkEvent event = events::PeerExpired{peer.to_base58()};
      co_await send_event(std::move(event));
    }
  }
}

// Circuits are only logged here; an accepted reservation is the one case that leads to further
// work.
awaitable<void> NetworkService::handle_relay_client_event(netstack::relay::Event event) {
  if (auto* e = std::get_if<netstack::relay::OutboundCircuitEstablished>(&event)) {
    OSTREL_DEBUG(kLog, "Outbound circuit established via relay {}", e->relay.to_base58());
  } else if (auto* e = std::get_if<netstack::relay::InboundCircuitEstablished>(&event)) {
    const std::string source = e->source.to_base58();
    OSTREL_ABOUT_PEER(logging::Level::Debug, kLog, *strangers_, source, "inbound-circuit",
                      "Inbound circuit established from {}", source);
  } else if (auto* e = std::get_if<netstack::relay::ReservationAccepted>(&event)) {
    // The limits are not used; a renewal is handled like a first grant.
    co_await handle_reservation_accepted(e->relay, e->renewal);
  }
}

// Reduces the AutoNAT status to the service's own form. Only a public status carries an address; a
// status that is neither public nor private gives the default verdict.
NatVerdict nat_verdict_of(const netstack::autonat::NatStatus& status) {
  if (auto* p = std::get_if<netstack::autonat::Public>(&status)) return NatVerdict{NatStatus::Public, p->address};
  if (std::holds_alternative<netstack::autonat::Private>(status)) return NatVerdict{NatStatus::Private, std::nullopt};
  return NatVerdict{};
}

awaitable<void> NetworkService::handle_autonat_event(netstack::autonat::Event event) {
  // Probe events are dropped; only a changed verdict matters.
  auto* e = std::get_if<netstack::autonat::StatusChanged>(&event);
  if (!e) co_return;
  // Both sides are converted the same way, so the handler can compare the old verdict with the new
  // one.
  co_await handle_nat_verdict(nat_verdict_of(e->old_status), nat_verdict_of(e->new_status));
}

// Logs what happens on a protocol without acting on it. The event is owned by this call, so a
// request's channel is destroyed with it on return.
void NetworkService::handle_request_response_event(std::string_view protocol,
                                                   netstack::request_response::Event event) {
  namespace rr = netstack::request_response;
  if (auto* r = std::get_if<rr::RequestReceived>(&event)) {
    // No handler answers this protocol yet: the request is dropped, which
    // resets its stream.
    OSTREL_PEER_INFO(kLog, r->peer.to_base58(), protocol, "No handler for {} yet; dropping request from {}", protocol,
                     r->peer.to_base58());
    return;
  }
  // Logs the size of the response, not its content. An event that matches none of these cases ends
  // without a line.
  if (auto* r = std::get_if<rr::ResponseReceived>(&event)) {
    OSTREL_DEBUG(kLog, "Response on {} from {} ({} bytes)", protocol, r->peer.to_base58(), r->response.size());
  } else if (auto* f = std::get_if<rr::OutboundFailure>(&event)) {
    OSTREL_DEBUG(kLog, "Request on {} to {} failed: {}", protocol, f->peer.to_base58(), f->error.message());
  } else if (auto* f = std::get_if<rr::InboundFailure>(&event)) {
    OSTREL_PEER_DEBUG(kLog, f->peer.to_base58(), "inbound-failure", "Inbound request on {} from {} failed: {}",
                      protocol, f->peer.to_base58(), f->error.message());
  }
}

}  // namespace ostrel::p2p

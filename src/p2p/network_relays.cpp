// The public relays: dialled at start (and on request), each queued for a
// circuit reservation that is requested once the relay has identified
// itself; a granted reservation gives the relay circuit address.
#include <algorithm>

#include "src/logging/log.h"
#include "src/p2p/network.h"
#include "src/services/board_service.h"

// g++ 12 misreads Asio's coroutine frame allocator in some coroutines here
// (a false -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::p2p {
namespace {
constexpr std::string_view kLog = kNetworkLogTarget;
}

// Runs through without suspending. The flag is set before the loop, so it counts as an attempt
// even when the list is empty or every dial fails; a later Private verdict in handle_nat_verdict
// then does not dial the relays again.
void NetworkService::connect_to_public_relays() {
  public_relays_attempted_ = true;
  OSTREL_INFO(kLog, "Attempting to connect to public relay servers...");
  for (const auto& text : config_.public_relay_addresses) {
    auto parsed = Multiaddr::from_string(text);
    if (!parsed) {
      OSTREL_WARN(kLog, "Failed to parse relay address '{}': {}", text, parsed.error().message());
      continue;
    }
    const Multiaddr& m = *parsed;
    // The peer id is the key for the address book, the queue and the dial log below, so an address
    // that names no peer is passed over, without a log line.
    auto relay = first_peer_id(m);
    if (!relay) continue;
    OSTREL_INFO(kLog, "Dialing relay server: {}", m.to_string());
    // The peer is given as its own argument, so the address is stored without its p2p part; the
    // dial below takes it whole.
    swarm_->behaviour().kademlia.add_address(*relay, without_p2p(m));
    if (auto d = swarm_->swarm().dial(m); d) {
      OSTREL_INFO(kLog, "Dial initiated to relay: {} (waiting for connection...)", relay->to_base58());
    } else {
      OSTREL_WARN(kLog, "Failed to dial relay {}: {}", m.to_string(), d.error().message());
    }
    // Queued whatever the dial did: the relay may still connect another way.
    pending_relay_reservations_[*relay] = m;
    strangers_->add_relay(relay->to_base58());
    OSTREL_INFO(kLog, "Relay reservation queued for {} (will request after identify)", relay->to_base58());
  }
}

// Runs for first grants and renewals alike; the renewal flag is only logged, and the lookup in
// relay_addresses_ keeps a renewal from announcing the same circuit twice. The relay reference is
// still read after the events are sent, so the caller must keep it alive until the coroutine ends.
awaitable<void> NetworkService::handle_reservation_accepted(const PeerId& relay, bool renewal) {
  const std::string relay_text = relay.to_base58();
  const std::string local = swarm_->local_peer_id().to_base58();
  OSTREL_INFO(kLog, "Relay reservation accepted by {} (renewal: {})", relay_text, renewal);

  // The first recorded address that yields a valid circuit wins. With relay R and local peer L, a
  // recorded A or A/p2p/R both become A/p2p/R/p2p-circuit/p2p/L, because the p2p part is stripped
  // before R is added back.
  std::optional<Multiaddr> circuit;
  if (auto it = connected_peers_.find(relay); it != connected_peers_.end()) {
    for (const auto& text : it->second.addresses) {
      auto parsed = Multiaddr::from_string(text);
      if (!parsed) continue;
      const auto bare = without_p2p(*parsed);
      // An address made of a peer id alone has no transport part to build on; a later one may.
      if (bare.empty()) continue;
      const std::string formed = fmt::format("{}/p2p/{}/p2p-circuit/p2p/{}", bare.to_string(), relay_text, local);
      auto c = Multiaddr::from_string(formed);
      if (c) {
        circuit = *c;
        break;
      }
      OSTREL_WARN(kLog, "Failed to parse relay circuit multiaddr '{}': {}", formed, c.error().message());
    }
  }
  // Not connected, or no usable address: the circuit names the relay by peer id only, so whoever
  // dials it must already know how to reach that relay. If even this does not parse, the NAT
  // status and the community probe are left alone too.
  if (!circuit) {
    const std::string formed = fmt::format("/p2p/{}/p2p-circuit/p2p/{}", relay_text, local);
    auto c = Multiaddr::from_string(formed);
    if (!c) {
      OSTREL_ERROR(kLog, "Failed to parse fallback relay circuit multiaddr '{}': {}", formed, c.error().message());
      co_return;
    }
    circuit = *c;
  }

  swarm_->swarm().add_external_address(*circuit);
  OSTREL_INFO(kLog, "Added relay circuit as external address: {}", circuit->to_string());
  // Whole addresses are compared, not relays: if a later grant finds a different first address for
  // the same relay, that circuit is added and announced as well.
  if (std::find(relay_addresses_.begin(), relay_addresses_.end(), *circuit) == relay_addresses_.end()) {
    relay_addresses_.push_back(*circuit);
    OSTREL_INFO(kLog, "Added relay address: {}", circuit->to_string());
    NetworkEvent event = events::RelayConnected{circuit->to_string()};
    co_await send_event(std::move(event));
  }
  // A reservation does not override a Public verdict. Unknown becomes Private here, and the field
  // is written before the send suspends, so that other handlers running meanwhile see the new
  // value.
  if (nat_status_ != NatStatus::Public) {
    nat_status_ = NatStatus::Private;
    NetworkEvent event = events::NatStatusChanged{NatStatus::Private};
    co_await send_event(std::move(event));
  }
  // A relay joined automatically is never probed again; without the board
  // service no relay is probed.
  if (auto_joined_communities_.contains(relay) || !board_service_) co_return;
  // Nor is a relay whose community the user left.
  if (auto left = board_service_->community_left(relay.to_base58()); !left || *left) co_return;
  // A failed lookup of the left communities ends the coroutine above just as a left one does. The
  // builder is called before the probe returns and is not kept.
  probe_relay_for_community(relay, [this] { return create_register_peer_request(); });
}

void NetworkService::probe_relay_for_community(const PeerId& relay, const RegisterPeerBuilder& build_request) {
  const std::string relay_text = relay.to_base58();
  // The relay's first recorded address, or its peer id when not connected.
  std::string address = relay_text;
  if (auto it = connected_peers_.find(relay); it != connected_peers_.end()) {
    // Connected without a recorded address gives an empty string, not the peer id.
    address = it->second.addresses.empty() ? std::string() : it->second.addresses.front();
  }
  // Noted before the request is built, so a failed build has to take the entry out again;
  // otherwise the relay would stay listed as being probed with no request under way.
  community_probes_[relay] = std::move(address);
  auto request = build_request();
  if (!request) {
    OSTREL_DEBUG(kLog, "Skipping community probe for relay {} (no identity?): {}", relay_text,
                 request.error().display());
    community_probes_.erase(relay);
    return;
  }
  OSTREL_INFO(kLog, "Probing relay {} for community support (RegisterPeer first)", relay_text);
  pending_registrations_.insert(relay);
  // The answer, or the failure to deliver the request, comes back as a
  // board event.
  auto id = swarm_->behaviour().board.send_request(relay, std::move(*request));
  // The id is known only once the request is handed over, so it is filed last, with no suspension
  // in between.
  board_requests_[id] = OutstandingBoardRequest{3, 0};  // a RegisterPeer
}

// Either error makes the probe skip the relay; nothing has been sent by then.
Result<std::vector<std::uint8_t>> NetworkService::create_register_peer_request() {
  if (!board_service_) return AppError::internal("Board service unavailable");
  auto request = board_service_->create_register_peer_request();
  if (!request) return request.error();
  return records::serialize_board_sync_request(std::move(*request));
}

namespace {
std::string verdict_text(const NatVerdict& v) {
  switch (v.status) {
    case NatStatus::Public: return fmt::format("Public({})", v.address ? v.address->to_string() : std::string());
    case NatStatus::Private: return "Private";
    default: return "Unknown";
  }
}
}  // namespace

// Public counts only with an address; Public without one falls through to Unknown. The old verdict
// serves the log alone.
awaitable<void> NetworkService::handle_nat_verdict(const NatVerdict& old_verdict, const NatVerdict& new_verdict) {
  OSTREL_INFO(kLog, "AutoNAT status changed from {} to {}", verdict_text(old_verdict), verdict_text(new_verdict));
  NatStatus next = NatStatus::Unknown;
  if (new_verdict.status == NatStatus::Public && new_verdict.address) {
    const Multiaddr& x = *new_verdict.address;
    OSTREL_INFO(kLog, "AutoNAT: We have a public address: {}", x.to_string());
    if (std::find(external_addresses_.begin(), external_addresses_.end(), x) == external_addresses_.end()) {
      // Addresses are only added here: a later Private verdict leaves them in the list, and a
      // return to the same address is not announced again.
      external_addresses_.push_back(x);
      NetworkEvent event = events::ExternalAddressDiscovered{x.to_string()};
      co_await send_event(std::move(event));
    }
    next = NatStatus::Public;
  } else if (new_verdict.status == NatStatus::Private) {
    OSTREL_INFO(kLog, "AutoNAT: We are behind NAT, attempting relay connection...");
    if (!public_relays_attempted_) connect_to_public_relays();
    next = NatStatus::Private;
  }
  // Compared with the stored status, since a granted reservation changes it too. If a grant
  // already set Private, a verdict going from Unknown to Private sends no second event.
  if (nat_status_ != next) {
    nat_status_ = next;
    NetworkEvent event = events::NatStatusChanged{next};
    co_await send_event(std::move(event));
  }
}

}  // namespace ostrel::p2p

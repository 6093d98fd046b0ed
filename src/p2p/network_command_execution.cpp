// NetworkService::handle_command: one command, carried out to its end and
// answered. Every failure becomes an Error reply with a text.
#include <algorithm>

#include "netstack/protocols/kad/kad.h"
#include "src/logging/log.h"
#include "src/p2p/network.h"

// g++ 12 misreads Asio's coroutine frame allocator in some coroutines here
// (a false -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::p2p {
namespace {

constexpr std::string_view kLog = kNetworkLogTarget;

resp::Error error(std::string text) { return resp::Error{std::move(text)}; }

// Gives the empty routing table case a fixed text, independent of the library's own wording.
std::string bootstrap_error_text(const boost::system::error_code& ec) {
  if (ec == netstack::kad::Error::no_known_peers) return "NoKnownPeers";
  return ec.message();
}

}  // namespace

// Starts from a copy of the running counters and fills in what is kept elsewhere, so stats_ itself
// is not changed by a query.
NetworkResponse NetworkService::get_stats() const {
  NetworkStats s = stats_;
  // The steady clock keeps uptime unaffected by changes of the system time. Fractions are cut:
  // 59.9 seconds count as 59.
  s.uptime_seconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_time_).count());
  s.nat_status = nat_status_;
  // The copy may bring entries along from stats_, and appending to them would list addresses
  // twice.
  s.relay_addresses.clear();
  for (const auto& a : relay_addresses_) s.relay_addresses.push_back(a.to_string());
  s.external_addresses.clear();
  for (const auto& a : external_addresses_) s.external_addresses.push_back(a.to_string());
  return resp::Stats{std::move(s)};
}

NetworkResponse NetworkService::get_listening_addresses() const {
  const std::string local = swarm_->local_peer_id().to_base58();
  std::vector<std::string> out;
  // A relayed address is both a reservation and a listen address: list it once.
  const auto add = [&out](std::string a) {
    // Compares whole strings and keeps the first occurrence, so the order of the loops below
    // decides where an address appears.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  };
  // Relay addresses go in as they stand, while the other two lists get "/p2p/" and the local id
  // appended. A relay address therefore absorbs its listening twin only when it already ends in
  // that suffix.
  for (const auto& a : relay_addresses_) add(a.to_string());
  for (const auto& a : external_addresses_) add(fmt::format("{}/p2p/{}", a.to_string(), local));
  for (const auto& a : listening_addresses_) add(fmt::format("{}/p2p/{}", a.to_string(), local));
  return resp::Addresses{std::move(out)};
}

// Puts the address into the Kademlia table first and dials second. A failed dial gives an Error
// reply but leaves the table entry in place.
NetworkResponse NetworkService::add_bootstrap_node(const Multiaddr& address) {
  auto peer = first_peer_id(address);
  if (!peer) return error("Multiaddress must contain peer ID (/p2p/...)");
  // Added even when nothing but /p2p/ components was given.
  swarm_->behaviour().kademlia.add_address(*peer, without_p2p(address));
  OSTREL_INFO(kLog, "Added bootstrap node: {} at {}", peer->to_base58(), address.to_string());
  // Dials the full address, peer ID included, whereas the table above got it without the /p2p/
  // parts.
  if (auto dialled = swarm_->swarm().dial(address); !dialled) {
    return error("Failed to dial bootstrap node: " + dialled.error().message());
  }
  OSTREL_INFO(kLog, "Dialing bootstrap node: {}", address.to_string());
  return resp::Ok{};
}

// Registers the relay's address, dials it, and only then notes the reservation to request later.
// Ok means that the dial was started and the reservation is queued, not that the relay granted
// one.
NetworkResponse NetworkService::add_relay_server(const Multiaddr& address) {
  auto relay = first_peer_id(address);
  if (!relay) return error("Relay address must contain peer ID (/p2p/...)");
  const auto bare = without_p2p(address);
  // An address made of /p2p/ parts alone leaves nothing to store for the relay, so only the table
  // entry is skipped; the dial is still tried.
  if (bare.empty()) {
    OSTREL_INFO(kLog, "Relay server {} has no non-P2p components in address {}; skipping Kademlia add_address",
                relay->to_base58(), address.to_string());
  } else {
    swarm_->behaviour().kademlia.add_address(*relay, bare);
    OSTREL_INFO(kLog, "Added relay server: {} at {}", relay->to_base58(), address.to_string());
  }
  // Leaving here on failure keeps a relay that cannot be dialled out of the pending reservations.
  if (auto dialled = swarm_->swarm().dial(address); !dialled) {
    return error("Failed to dial relay server: " + dialled.error().message());
  }
  OSTREL_INFO(kLog, "Dialing relay server: {}", address.to_string());
  // Keyed by the relay's id, so adding the same relay again replaces the address waiting there.
  // The full address is kept, not the bare one.
  pending_relay_reservations_[*relay] = address;
  strangers_->add_relay(relay->to_base58());
  OSTREL_INFO(kLog, "Relay reservation queued for {} (will request after identify)", relay->to_base58());
  return resp::Ok{};
}

// Picks the branch for the command's type at compile time and returns one reply. The reply starts
// as Ok, so a branch sets it only to report a failure or to return data. A new command type
// without a branch would still compile and be answered with Ok.
awaitable<NetworkResponse> NetworkService::handle_command(NetworkCommand command) {
  auto& swarm = swarm_->swarm();
  auto& behaviour = swarm_->behaviour();
  NetworkResponse r = resp::Ok{};
  // Visits by mutable reference, so that branches can move strings and buffers out of the command,
  // which this coroutine owns.
  std::visit(
      [&](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cmd::DialPeer>) {
          // The dial below names only the peer, so the addresses have to be handed over before it.
          // With an empty list it relies on what is already known of the peer.
          for (const auto& a : c.addresses) behaviour.kademlia.add_address(c.peer_id, a);
          if (auto d = swarm.dial(c.peer_id); !d) r = error("Failed to dial: " + d.error().message());
        } else if constexpr (std::is_same_v<T, cmd::DisconnectPeer>) {
          if (!swarm.disconnect_peer(c.peer_id)) r = error("Failed to disconnect: ()");
        } else if constexpr (std::is_same_v<T, cmd::SendMessage>) {
          // Without a connection the message stays pending and the dial's
          // connection resends every pending message in order, one at a time;
          // queueing it here as well would race those resends.
          if (connected_peers_.contains(c.peer_id)) {
            // The request is sent first, and what send_request returns is then recorded for this
            // peer, so that resends_ knows of a message sent outside its own line.
            resends_.sent_direct(behaviour.messaging.send_request(c.peer_id, std::move(c.request)), c.peer_id);
          } else if (auto d = swarm.dial(c.peer_id); !d) {
            // Only logged, and the reply stays Ok: the message remains pending, so a failed dial
            // is a delay for the caller and not an error.
            OSTREL_DEBUG(kLog, "Message to {} waits: {}", c.peer_id.to_base58(), d.error().message());
          }
        } else if constexpr (std::is_same_v<T, cmd::SendPending>) {
          // In line behind what is on its way, so an edit follows its message.
          if (connected_peers_.contains(c.peer_id)) {
            send_pending_now(c.peer_id);
          } else if (auto d = swarm.dial(c.peer_id); !d) {
            OSTREL_DEBUG(kLog, "Pending messages to {} wait: {}", c.peer_id.to_base58(), d.error().message());
          }
        } else if constexpr (std::is_same_v<T, cmd::PrepareMessageStream>) {
          // Does not dial when there is no connection, unlike the two message commands above. The
          // hint is simply dropped.
          if (connected_peers_.contains(c.peer_id)) behaviour.messaging.prepare_stream(c.peer_id);
        } else if constexpr (std::is_same_v<T, cmd::RequestIdentity>) {
          auto request = create_identity_request();
          // The request has to be built before anything can be sent. If that fails, the peer is
          // not contacted and the caller gets the reason.
          if (!request) {
            r = error("Failed to create identity request: " + request.error().display());
          } else {
            behaviour.identity.send_request(c.peer_id, std::move(*request));
          }
        } else if constexpr (std::is_same_v<T, cmd::GetStats>) {
          r = get_stats();
        } else if constexpr (std::is_same_v<T, cmd::GetConnectedPeers>) {
          std::vector<PeerInfo> peers;
          // Copies each info, so the reply is a snapshot that later connects and disconnects do
          // not alter.
          for (const auto& [id, info] : connected_peers_) peers.push_back(info);
          r = resp::Peers{std::move(peers)};
        } else if constexpr (std::is_same_v<T, cmd::GetListeningAddresses>) {
          r = get_listening_addresses();
        } else if constexpr (std::is_same_v<T, cmd::AddBootstrapNode>) {
          r = add_bootstrap_node(c.address);
        } else if constexpr (std::is_same_v<T, cmd::Bootstrap>) {
          // Ok means that the query was started. With no peers to ask, the caller reads "Bootstrap
          // failed: NoKnownPeers".
          if (auto q = behaviour.kademlia.bootstrap(); !q) r = error("Bootstrap failed: " + bootstrap_error_text(q.error()));
        } else if constexpr (std::is_same_v<T, cmd::AddRelayServer>) {
          r = add_relay_server(c.address);
        } else if constexpr (std::is_same_v<T, cmd::ConnectPublicRelays>) {
          // Cleared before the call, so that a manual request does not count as already attempted.
          // The reply is Ok in every case, since no result is read.
          public_relays_attempted_ = false;
          OSTREL_INFO(kLog, "Manually triggering connection to public relay servers...");
          connect_to_public_relays();
        } else if constexpr (std::is_same_v<T, cmd::RequestContentManifest>) {
          r = request_content_manifest(c.peer_id, std::move(c.cursor), c.limit);
        } else if constexpr (std::is_same_v<T, cmd::RequestContentFetch>) {
          r = request_content_fetch(c.peer_id, std::move(c.post_id), c.include_media);
        } else if constexpr (std::is_same_v<T, cmd::SyncFeed>) {
          r = sync_feed(c.limit);
        } else if constexpr (std::is_same_v<T, cmd::JoinCommunity> || std::is_same_v<T, cmd::ListBoards> ||
                             std::is_same_v<T, cmd::GetBoardPosts> || std::is_same_v<T, cmd::SubmitBoardPost> ||
                             std::is_same_v<T, cmd::DeleteBoardPost> || std::is_same_v<T, cmd::SyncBoard> ||
                             std::is_same_v<T, cmd::SubmitWallPost> || std::is_same_v<T, cmd::GetWallPosts> ||
                             std::is_same_v<T, cmd::DeleteWallPostOnRelay>) {
          // Hands over the whole variant and not `c`. As `c` refers into it, nothing may be moved
          // out of `c` before this call.
          r = execute_board_command(command);
        } else if constexpr (std::is_same_v<T, cmd::FetchMedia>) {
          r = fetch_media(c);
        } else if constexpr (std::is_same_v<T, cmd::StopLocalDiscovery>) {
          // Without an mDNS behaviour there is nothing to stop and the answer is still Ok. When it
          // is closed, the peers found so far are forgotten too.
          if (behaviour.mdns) {
            behaviour.mdns->close();
            discovered_peers_.clear();
            OSTREL_INFO(kLog, "Local discovery stopped");
          }
        } else if constexpr (std::is_same_v<T, cmd::Shutdown>) {
          // The loop answers and then ends.
        }
      },
      command);
  co_return r;
}

}  // namespace ostrel::p2p

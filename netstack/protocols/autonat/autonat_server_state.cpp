/*
 * Limits how often peers may have a probe served and builds the addresses to dial for it. admit
 * drops expired timestamps, checks the limits and only then records the probe, so a refusal uses
 * up no quota. Each admitted probe needs a matching finish, or that peer stays refused as under
 * way. dial_back_addresses keeps no state.
 */
#include "netstack/protocols/autonat/autonat_server_state.h"

#include <algorithm>

#include "netstack/protocols/autonat/autonat_address.h"

namespace netstack::autonat {
namespace {

// Stops at the first entry still within the period, which relies on timestamps being appended in
// time order.
void expire(std::deque<Clock::time_point>& q, Clock::time_point now, Duration period) {
  while (!q.empty() && now - q.front() >= period) q.pop_front();
}

}  // namespace

bool ServerState::admit(const PeerId& peer, Clock::time_point now) {
  expire(recent_, now, config_.throttle_clients_period);
  // Sweeps every peer, not just the asking one, so the map does not keep entries for peers that
  // stopped asking.
  for (auto it = recent_by_peer_.begin(); it != recent_by_peer_.end();) {
    expire(it->second, now, config_.throttle_clients_period);
    if (it->second.empty()) it = recent_by_peer_.erase(it);
    else ++it;
  }
  if (ongoing_.count(peer)) return false;
  if (recent_.size() >= config_.throttle_clients_global_max) return false;
  auto& mine = recent_by_peer_[peer];
  if (mine.size() >= config_.throttle_clients_peer_max) return false;
  recent_.push_back(now);
  mine.push_back(now);
  ongoing_.insert(peer);
  return true;
}

void ServerState::finish(const PeerId& peer) { ongoing_.erase(peer); }

std::vector<Multiaddr> dial_back_addresses(const PeerId& peer, const std::vector<Multiaddr>& requested,
                                           const Multiaddr& observed, std::size_t max) {
  std::vector<Multiaddr> out;
  if (!ip_of(observed)) return out;
  const auto& ip = observed.components().front();
  for (const auto& a : requested) {
    if (out.size() >= max) break;
    if (!ip_of(a) || is_relayed(a)) continue;
    const auto& c = a.components();
    // Only the IP comes from the observed address: a request for TCP port 4001 seen from port
    // 50000 is dialled at 4001.
    Multiaddr m = Multiaddr().with(ip.proto(), ip.value);
    bool ok = true;
    bool has_peer = false;
    for (std::size_t i = 1; i < c.size(); ++i) {
      if (c[i].opaque) {
        ok = false;
        break;
      }
      if (c[i].proto() == Proto::p2p) {
        if (i + 1 != c.size()) {
          ok = false;
          break;
        }
        auto id = PeerId::from_bytes(c[i].value);
        if (!id || *id != peer) {
          ok = false;
          break;
        }
        has_peer = true;
      }
      m = m.with(c[i].proto(), c[i].value);
    }
    if (!ok || m.components().size() < 2) continue;
    if (!has_peer) m = m.with_peer_id(peer);
    // Compared after rewriting, so two requests that differed only in their IP become one.
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(std::move(m));
  }
  return out;
}

}  // namespace netstack::autonat

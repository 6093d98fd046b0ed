// Multicast DNS peer discovery: shared names, settings and event values.
//
// Peers ask "_p2p._udp.local PTR"; each peer answers with a PTR record to
// "<random peer name>._p2p._udp.local" and TXT records of that name holding
// "dnsaddr=<multiaddr>/p2p/<peer id>", one address per record.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "netstack/core/multiaddr.h"
#include "netstack/core/peer_id.h"

namespace netstack::mdns {

inline constexpr std::string_view kServiceName = "_p2p._udp.local";
inline constexpr std::string_view kDnsaddrPrefix = "dnsaddr=";
inline constexpr std::uint16_t kPort = 5353;
inline constexpr std::string_view kIpv4Group = "224.0.0.251";
// Our response datagrams stay under a common link MTU; more addresses than
// fit go out in further datagrams.
inline constexpr std::size_t kMaxResponseSize = 1400;
// Discovered (peer, address) pairs kept at once; further ones are ignored
// until room is made by expiry, so a flood on the link cannot grow memory.
inline constexpr std::size_t kMaxCachedAddresses = 1024;

struct Config {
  std::chrono::seconds ttl{360};             // announced time-to-live
  std::chrono::seconds query_interval{300};  // between our queries
  bool enable_ipv6 = false;                  // only IPv4 is built
  // false: nothing opens until start(), so an owner can put listening first.
  bool start_at_once = true;
};

using Clock = std::chrono::steady_clock;

// One address of one discovered peer, without the trailing /p2p component.
struct PeerAddress {
  PeerId peer;
  Multiaddr address;
  friend bool operator==(const PeerAddress&, const PeerAddress&) = default;
};

}  // namespace netstack::mdns

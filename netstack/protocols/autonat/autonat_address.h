// Address classes AutoNAT decides by: whether an address is globally
// routable, and the IP at the front of a multiaddr.
//
// Global: IPv4 outside the special-purpose ranges (this network, private
// 10/8 172.16/12 192.168/16, shared 100.64/10, loopback, link-local,
// 192.0.0/24, the documentation nets, benchmarking 198.18/15, multicast,
// reserved and broadcast); IPv6 in 2000::/3 outside documentation
// (2001:db8::/32) and ORCHID (2001:10::/28); an IPv4-mapped IPv6 address as
// its IPv4 address. An address with an IP that is not global is private; an
// address without an IP (DNS, memory) is neither.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <optional>

#include "netstack/core/multiaddr.h"

namespace netstack::autonat {

// The IP of an address starting with /ip4 or /ip6.
std::optional<boost::asio::ip::address> ip_of(const Multiaddr& addr);

bool is_global_ip(const boost::asio::ip::address& ip);

// An address starting with a global IP.
bool is_global(const Multiaddr& addr);
// An address starting with an IP that is not global.
bool is_private(const Multiaddr& addr);
// An address through a relay (/p2p-circuit anywhere).
bool is_relayed(const Multiaddr& addr);

}  // namespace netstack::autonat

// The libp2p multicast DNS exchange as DNS messages: building our query and
// answers, recognising queries for the service and reading the peers other
// nodes announce. Pure functions; no sockets, no clock.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "netstack/discovery/mdns/dns_packet.h"
#include "netstack/discovery/mdns/mdns.h"

namespace netstack::mdns {

// A fresh peer name: 32 to 63 random lower-case letters and digits (one DNS
// label). Chosen once per behaviour; it hides nothing about the peer id.
std::string random_peer_name();

// "_p2p._udp.local PTR?" as a multicast query datagram.
Bytes build_query();

// True when the message is a query that asks for the service's PTR (or ANY).
bool is_service_query(const Message& message);

// Our answer datagrams: each carries the PTR answer and as many TXT records
// (one "dnsaddr=" address each, with /p2p/<local> appended) as fit in
// kMaxResponseSize. Addresses whose TXT text would pass 255 bytes are left
// out. No datagram when there is no address to announce.
std::vector<Bytes> build_responses(std::string_view peer_name, const PeerId& local,
                                   std::span<const Multiaddr> addresses, std::chrono::seconds ttl);

struct Announcement {
  PeerAddress entry;
  std::chrono::seconds ttl{0};  // 0: the peer withdraws the address
};

// Addresses announced in a response: TXT records (answers or additionals)
// named by a PTR answer of the service. A "dnsaddr=" value that does not
// parse or lacks a /p2p component is skipped; so are our own addresses.
std::vector<Announcement> parse_announcements(const Message& message, const PeerId& local);

}  // namespace netstack::mdns

// The settings the network service is built from. start_network fills them;
// after construction only the ports, the idle time-outs, the inbound bounds,
// the public relay list, the mDNS switch and the stranger log's interval
// are read.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "netstack/core/multiaddr.h"

namespace ostrel::p2p {

struct FeatureSwitches {
  bool mdns = true;  // local discovery: announce and browse on the local network
  bool kademlia = true;
  bool relay = true;
  bool autonat = true;
  bool dcutr = true;
};

struct NetworkConfig {
  std::vector<netstack::Multiaddr> bootstrap_peers;  // carried, never read
  std::chrono::seconds idle_connection_timeout{86400};
  std::uint16_t tcp_port = 0;   // 0: any free port
  std::uint16_t quic_port = 0;  // 0: any free port
  FeatureSwitches feature_switches;  // only `mdns` is read
  // Inbound connections from all peers at once (past it only a contact's or
  // a relay's gets in, in place of a stranger's), and inbound connections in
  // their handshake (past it a new one is closed before its handshake).
  // Lowered to fit the open-file limit (fit_inbound_limits).
  std::size_t max_inbound_connections = 256;
  std::size_t max_inbound_upgrades = 64;
  // A stranger's inbound connection with no stream that keeps it open (a
  // request, a circuit) for this long is closed.
  std::chrono::seconds stranger_idle_timeout{300};
  // The built-in public relays (multiaddr texts ending in /p2p/<id>), tried
  // in order; from the OSTREL_PUBLIC_RELAYS setting, empty by default.
  std::vector<std::string> public_relay_addresses;
  // Lines about strangers: a few per interval in all, then one count line.
  std::chrono::milliseconds stranger_log_interval = std::chrono::minutes(1);
};

}  // namespace ostrel::p2p

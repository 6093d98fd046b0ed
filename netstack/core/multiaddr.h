// Multiaddrs in text ("/ip4/1.2.3.4/tcp/4001/p2p/12D3...") and binary form.
// Known protocols are parsed fully. A binary address holding a protocol code
// we do not know still decodes: since its value length is unknown, the rest
// of the bytes become one opaque component, kept and re-encoded unchanged
// (text "/unknown-<code>/<hex>", which does not parse back).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netstack/core/bytes.h"
#include "netstack/core/error.h"
#include "netstack/core/peer_id.h"

namespace netstack {

// Protocol codes (multicodec table).
enum class Proto : std::uint32_t {
  ip4 = 4,
  tcp = 6,
  dccp = 33,
  ip6 = 41,
  ip6zone = 42,
  ipcidr = 43,
  dns = 53,
  dns4 = 54,
  dns6 = 55,
  dnsaddr = 56,
  sctp = 132,
  udp = 273,
  webrtc_direct = 280,
  webrtc = 281,
  p2p_circuit = 290,
  utp = 302,
  unix_path = 400,
  p2p = 421,
  https = 443,
  tls = 448,
  sni = 449,
  noise = 454,
  quic = 460,
  quic_v1 = 461,
  webtransport = 465,
  certhash = 466,
  ws = 477,
  wss = 478,
  http = 480,
  memory = 777,
};

inline constexpr std::size_t kMaxMultiaddrSize = 1024;      // binary bytes
inline constexpr std::size_t kMaxMultiaddrTextSize = 4096;  // characters

struct MultiaddrComponent {
  std::uint32_t code = 0;
  // Binary value without any length prefix (p2p: the multihash bytes).
  Bytes value;
  // Set for the trailing component of an unknown code: `value` holds every
  // byte after the code.
  bool opaque = false;

  Proto proto() const { return static_cast<Proto>(code); }
  friend bool operator==(const MultiaddrComponent&, const MultiaddrComponent&) = default;
};

class Multiaddr {
 public:
  Multiaddr() = default;
  static Result<Multiaddr> from_string(std::string_view text);
  // Why from_string refuses `text`, in words a person can act on ("\"ip5\" is
  // not a known protocol"); empty when it parses.
  static std::string text_fault(std::string_view text);
  static Result<Multiaddr> from_bytes(BytesView bytes);
  // Builders for common shapes.
  static Multiaddr from_ip_port(const std::string& ip, std::uint16_t port, Proto transport);

  const Bytes& bytes() const { return bytes_; }
  const std::vector<MultiaddrComponent>& components() const { return components_; }
  bool empty() const { return components_.empty(); }
  std::string to_string() const;

  // This address followed by `other`.
  Multiaddr encapsulate(const Multiaddr& other) const;
  Multiaddr with(Proto proto, BytesView value = {}) const;
  Multiaddr with_peer_id(const PeerId& id) const;
  // The id in the last component when it is /p2p/.
  std::optional<PeerId> peer_id() const;
  // Without a trailing /p2p/ component.
  Multiaddr without_peer_id() const;
  bool has(Proto proto) const;

  friend bool operator==(const Multiaddr& a, const Multiaddr& b) { return a.bytes_ == b.bytes_; }
  friend bool operator<(const Multiaddr& a, const Multiaddr& b) { return a.bytes_ < b.bytes_; }

 private:
  static Result<Multiaddr> parse_text(std::string_view text, std::string* fault);
  void append(MultiaddrComponent c);
  Bytes bytes_;
  std::vector<MultiaddrComponent> components_;
};

}  // namespace netstack

template <>
struct std::hash<netstack::Multiaddr> {
  std::size_t operator()(const netstack::Multiaddr& m) const noexcept {
    std::size_t h = 1469598103934665603ull;
    for (auto b : m.bytes()) h = (h ^ b) * 1099511628211ull;
    return h;
  }
};

/*
 * Converts multiaddrs between text, binary and a list of components, driven by one table that
 * gives each protocol's name, value kind and binary length. Text goes through parse_text, which
 * turns each value into bytes and appends it; binary goes through from_bytes, which checks each
 * value and keeps the input as it came. A Multiaddr holds both bytes_ and components_, and the two
 * must describe the same address: comparison uses the bytes, while printing and lookups use the
 * components. The size limits are enforced by the two parsers, not by the builders.
 */
#include "netstack/core/multiaddr.h"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <charconv>

#include "netstack/core/base58.h"
#include "netstack/core/varint.h"

namespace netstack {
namespace {

// How a protocol's value is written in text and how long it is in binary.
enum class Kind { none, ip4, ip6, port, u8, u64, text, peer, multibase };

// kind and size must agree, because value_to_text indexes fixed-size values by kind without
// checking their length.
struct ProtoInfo {
  Proto proto;
  std::string_view name;
  Kind kind;
  int size;  // bytes; -1 for varint-prefixed values
};

// A protocol needs a row here as well as a Proto value: without one its name is refused in text,
// and its code starts an opaque component in binary.
constexpr std::array kProtos = {
    ProtoInfo{Proto::ip4, "ip4", Kind::ip4, 4},
    ProtoInfo{Proto::tcp, "tcp", Kind::port, 2},
    ProtoInfo{Proto::dccp, "dccp", Kind::port, 2},
    ProtoInfo{Proto::ip6, "ip6", Kind::ip6, 16},
    ProtoInfo{Proto::ip6zone, "ip6zone", Kind::text, -1},
    ProtoInfo{Proto::ipcidr, "ipcidr", Kind::u8, 1},
    ProtoInfo{Proto::dns, "dns", Kind::text, -1},
    ProtoInfo{Proto::dns4, "dns4", Kind::text, -1},
    ProtoInfo{Proto::dns6, "dns6", Kind::text, -1},
    ProtoInfo{Proto::dnsaddr, "dnsaddr", Kind::text, -1},
    ProtoInfo{Proto::sctp, "sctp", Kind::port, 2},
    ProtoInfo{Proto::udp, "udp", Kind::port, 2},
    ProtoInfo{Proto::webrtc_direct, "webrtc-direct", Kind::none, 0},
    ProtoInfo{Proto::webrtc, "webrtc", Kind::none, 0},
    ProtoInfo{Proto::p2p_circuit, "p2p-circuit", Kind::none, 0},
    ProtoInfo{Proto::utp, "utp", Kind::none, 0},
    ProtoInfo{Proto::unix_path, "unix", Kind::text, -1},
    ProtoInfo{Proto::p2p, "p2p", Kind::peer, -1},
    ProtoInfo{Proto::https, "https", Kind::none, 0},
    ProtoInfo{Proto::tls, "tls", Kind::none, 0},
    ProtoInfo{Proto::sni, "sni", Kind::text, -1},
    ProtoInfo{Proto::noise, "noise", Kind::none, 0},
    ProtoInfo{Proto::quic, "quic", Kind::none, 0},
    ProtoInfo{Proto::quic_v1, "quic-v1", Kind::none, 0},
    ProtoInfo{Proto::webtransport, "webtransport", Kind::none, 0},
    ProtoInfo{Proto::certhash, "certhash", Kind::multibase, -1},
    ProtoInfo{Proto::ws, "ws", Kind::none, 0},
    ProtoInfo{Proto::wss, "wss", Kind::none, 0},
    ProtoInfo{Proto::http, "http", Kind::none, 0},
    ProtoInfo{Proto::memory, "memory", Kind::u64, 8},
};

const ProtoInfo* find_code(std::uint64_t code) {
  for (const auto& p : kProtos)
    if (static_cast<std::uint64_t>(p.proto) == code) return &p;
  return nullptr;
}

const ProtoInfo* find_name(std::string_view name) {
  // An alias for input only: the component stores the p2p code, so it prints back as "/p2p/".
  if (name == "ipfs") name = "p2p";
  for (const auto& p : kProtos)
    if (p.name == name) return &p;
  return nullptr;
}

// Accepts only the plain decimal form, so that a number has a single spelling: "0" and "80" pass,
// "080", "+80" and "80x" don't. from_chars reports values too large for T, such as 65536 for a
// port.
template <class T>
bool parse_number(std::string_view s, T& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

constexpr std::string_view kB64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Unpadded base64url. For the single byte 0xff, the loop emits 255 >> 2 = 63 ('_') and leaves 2
// bits; these are shifted up by 4 to give 48 ('w'), so the result is "_w". Bits that overflow out
// of acc have already been written.
std::string base64url(BytesView in) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto b : in) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kB64Url[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kB64Url[(acc << (6 - bits)) & 63]);
  return out;
}

// The reverse: "_w" gives 63, then 63 * 64 + 48 = 4080 with 12 bits held; the top 8 make 0xff and
// the 4 left over are dropped. '=' isn't in the alphabet, so padded input is refused.
std::optional<Bytes> unbase64url(std::string_view in) {
  Bytes out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    auto pos = kB64Url.find(c);
    if (pos == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

std::string hex(BytesView in) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : in) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Text value -> binary value, for protocols that take one.
Result<Bytes> value_from_text(const ProtoInfo& p, std::string_view s) {
  Bytes out;
  switch (p.kind) {
    case Kind::none:
      return out;
    case Kind::ip4: {
      boost::system::error_code ec;
      auto a = boost::asio::ip::make_address_v4(std::string(s), ec);
      if (ec) return Error::malformed;
      auto b = a.to_bytes();
      return Bytes(b.begin(), b.end());
    }
    case Kind::ip6: {
      boost::system::error_code ec;
      auto a = boost::asio::ip::make_address_v6(std::string(s), ec);
      // A zone can't be kept in the 16 address bytes, so it is refused rather than lost; ip6zone
      // is a protocol of its own.
      if (ec || a.scope_id() != 0) return Error::malformed;
      auto b = a.to_bytes();
      return Bytes(b.begin(), b.end());
    }
    case Kind::port: {
      std::uint16_t port = 0;
      if (!parse_number(s, port)) return Error::malformed;
      // Network byte order: 4001 becomes 0x0f 0xa1.
      return Bytes{static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
    }
    case Kind::u8: {
      std::uint8_t v = 0;
      if (!parse_number(s, v)) return Error::malformed;
      return Bytes{v};
    }
    case Kind::u64: {
      std::uint64_t v = 0;
      if (!parse_number(s, v)) return Error::malformed;
      // Most significant byte first, the order value_to_text reads back.
      for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
      return out;
    }
    case Kind::text:
      if (s.empty()) return Error::malformed;
      return Bytes(s.begin(), s.end());
    case Kind::peer: {
      auto id = PeerId::from_base58(s);
      if (!id) return Error::malformed;
      return Bytes(id->bytes().begin(), id->bytes().end());
    }
    case Kind::multibase: {
      if (s.empty()) return Error::malformed;
      std::optional<Bytes> decoded;
      // The first character names the encoding: 'u' is base64url and 'z' is base58. With any
      // other, decoded stays empty and the value is refused. Printing uses 'u', so a 'z' value
      // comes back spelled differently but with the same bytes.
      if (s[0] == 'u') decoded = unbase64url(s.substr(1));
      else if (s[0] == 'z') decoded = base58_decode(s.substr(1), kMaxMultiaddrTextSize);
      if (!decoded || decoded->empty()) return Error::malformed;
      return std::move(*decoded);
    }
  }
  return Error::malformed;
}

// For fixed-size kinds v must have exactly the table's length: the address kinds copy it into a
// fixed array, and port reads v[0] and v[1].
Result<std::string> value_to_text(const ProtoInfo& p, BytesView v) {
  switch (p.kind) {
    case Kind::none:
      return std::string();
    case Kind::ip4: {
      boost::asio::ip::address_v4::bytes_type b;
      std::copy(v.begin(), v.end(), b.begin());
      return boost::asio::ip::address_v4(b).to_string();
    }
    case Kind::ip6: {
      boost::asio::ip::address_v6::bytes_type b;
      std::copy(v.begin(), v.end(), b.begin());
      return boost::asio::ip::address_v6(b).to_string();
    }
    case Kind::port:
      return std::to_string((v[0] << 8) | v[1]);
    case Kind::u8:
      return std::to_string(v[0]);
    case Kind::u64: {
      std::uint64_t n = 0;
      for (auto b : v) n = (n << 8) | b;
      return std::to_string(n);
    }
    case Kind::text: {
      std::string s(as_chars(v));
      if (s.empty() || s.find('/') != std::string::npos) return Error::malformed;
      return s;
    }
    case Kind::peer:
      return base58_encode(v);
    case Kind::multibase:
      return "u" + base64url(v);
  }
  return Error::malformed;
}

}  // namespace

// Encodes one component at the end of bytes_ and records it, keeping the two in step. A
// varint-length protocol gets its prefix here, so c.value must not contain one. An opaque value
// already holds everything that followed its code, so nothing is added. For example, tcp with port
// 4001 appends 06 0f a1. The value itself isn't checked.
void Multiaddr::append(MultiaddrComponent c) {
  append_varint(bytes_, c.code);
  if (!c.opaque) {
    const ProtoInfo* p = find_code(c.code);
    if (p && p->size < 0) append_varint(bytes_, c.value.size());
  }
  bytes_.insert(bytes_.end(), c.value.begin(), c.value.end());
  // Comes last, because the move empties c.value.
  components_.push_back(std::move(c));
}

namespace {

// What a protocol's value is, for the words of a refused address.
std::string_view value_noun(Kind kind) {
  switch (kind) {
    case Kind::ip4:
      return "an IPv4 address";
    case Kind::ip6:
      return "an IPv6 address";
    case Kind::port:
      return "a port number";
    case Kind::u8:
    case Kind::u64:
      return "a number";
    case Kind::text:
      return "a name";
    case Kind::peer:
      return "a peer ID";
    case Kind::multibase:
    case Kind::none:
      break;
  }
  return "a value";
}

// A piece of the refused text, quoted and cut to a readable length.
std::string quoted(std::string_view s) {
  constexpr std::size_t kShown = 60;
  if (s.size() <= kShown) return "\"" + std::string(s) + "\"";
  return "\"" + std::string(s.substr(0, kShown)) + "...\"";
}

}  // namespace

// The single text parser behind from_string and text_fault, so both agree on what is refused.
// fault may be null, and is written only on refusal.
Result<Multiaddr> Multiaddr::parse_text(std::string_view text, std::string* fault) {
  auto refuse = [&](auto e, std::string why) -> Result<Multiaddr> {
    if (fault) *fault = std::move(why);
    return e;
  };
  if (text.size() > kMaxMultiaddrTextSize) {
    return refuse(Error::limit_exceeded, "it is longer than " + std::to_string(kMaxMultiaddrTextSize) + " characters");
  }
  if (text.empty()) return refuse(Error::malformed, "it is empty");
  if (text[0] != '/') return refuse(Error::malformed, "it must start with \"/\", as in /ip4/192.0.2.1/tcp/4001/p2p/12D3Koo...");
  Multiaddr out;
  std::size_t pos = 1;
  auto next = [&](std::string_view& part) {
    // pos is one past the end once the last part has been taken. A trailing slash leaves pos equal
    // to the size, which yields one more, empty part: "/tls/" gives "tls" and then "", after which
    // the caller stops.
    if (pos > text.size()) return false;
    auto end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    part = text.substr(pos, end - pos);
    pos = end + 1;
    return true;
  };
  std::string_view name;
  while (next(name)) {
    if (name.empty()) {
      // Only a single trailing slash is tolerated.
      if (pos > text.size()) break;
      return refuse(Error::malformed, "it has an empty part (\"//\")");
    }
    const ProtoInfo* p = find_name(name);
    if (!p) return refuse(Error::malformed, quoted(name) + " is not a known protocol");
    std::string_view value;
    if (p->kind != Kind::none) {
      const std::string missing = quoted(name) + " must be followed by " + std::string(value_noun(p->kind));
      if (p->proto == Proto::unix_path) {
        // A unix path takes the rest of the text.
        if (pos > text.size()) return refuse(Error::malformed, missing);
        value = text.substr(pos);
        // Puts pos where next() reports the end, since nothing can follow the path.
        pos = text.size() + 1;
      } else if (!next(value) || (value.empty() && pos > text.size())) {
        // Covers "/tcp" and "/tcp/", where the text ends before a value. In "/tcp//x" the empty
        // value goes on to value_from_text, which refuses it.
        return refuse(Error::malformed, missing);
      }
    }
    auto bin = value_from_text(*p, value);
    if (!bin) {
      return refuse(bin.error(), quoted(value) + " after \"" + std::string(p->name) + "\" is not " +
                                     std::string(value_noun(p->kind)));
    }
    out.append({static_cast<std::uint32_t>(p->proto), std::move(*bin), false});
  }
  // Reached by "/" alone, whose only part is the tolerated empty one.
  if (out.components_.empty()) return refuse(Error::malformed, "it names no protocol");
  // Text within its own limit can still encode to more than the binary limit.
  if (out.bytes_.size() > kMaxMultiaddrSize) return refuse(Error::limit_exceeded, "it is too long");
  return out;
}

Result<Multiaddr> Multiaddr::from_string(std::string_view text) { return parse_text(text, nullptr); }

std::string Multiaddr::text_fault(std::string_view text) {
  std::string fault;
  if (parse_text(text, &fault)) return {};
  return fault;
}

// Walks the bytes one component at a time; a bad code, length or value refuses the whole address.
Result<Multiaddr> Multiaddr::from_bytes(BytesView in) {
  if (in.size() > kMaxMultiaddrSize) return Error::limit_exceeded;
  if (in.empty()) return Error::malformed;
  Multiaddr out;
  std::size_t pos = 0;
  while (pos < in.size()) {
    VarintRead code;
    if (read_varint(in.subspan(pos), code) != VarintStatus::ok) return Error::malformed;
    pos += code.size;
    const ProtoInfo* p = find_code(code.value);
    if (!p) {
      // Component codes are 32 bits wide, so a larger one would be cut down to a different code.
      if (code.value > 0xffffffffu) return Error::malformed;
      // Without a known length there is no telling where this value ends, so later protocols, if
      // present, are swallowed too and the loop stops.
      out.components_.push_back(
          {static_cast<std::uint32_t>(code.value), Bytes(in.begin() + static_cast<std::ptrdiff_t>(pos), in.end()), true});
      break;
    }
    // For size -1 this cast wraps to a huge number, which the branch below replaces with the
    // length read from the input.
    std::size_t len = static_cast<std::size_t>(p->size);
    if (p->size < 0) {
      VarintRead l;
      if (read_varint(in.subspan(pos), l) != VarintStatus::ok) return Error::malformed;
      pos += l.size;
      // Compares with the bytes left instead of adding to pos, because a huge length could
      // overflow the sum. Empty values are refused, as they are in text.
      if (l.value == 0 || l.value > in.size() - pos) return Error::malformed;
      len = static_cast<std::size_t>(l.value);
    }
    // Guards the fixed sizes: an ip4 code followed by three bytes needs 4 and is malformed.
    if (len > in.size() - pos) return Error::malformed;
    BytesView v = in.subspan(pos, len);
    pos += len;
    // Values must also have a text form (text without '/', a valid peer id).
    if (p->kind == Kind::peer && !PeerId::from_bytes(v)) return Error::malformed;
    if (!value_to_text(*p, v)) return Error::malformed;
    out.components_.push_back({static_cast<std::uint32_t>(p->proto), Bytes(v.begin(), v.end()), false});
  }
  // Copied whole instead of being rebuilt through append(), so opaque parts and the sender's exact
  // encoding survive, and equality and hashing see the same bytes.
  out.bytes_.assign(in.begin(), in.end());
  return out;
}

// An ip that doesn't parse gives an empty Multiaddr instead of an error, so callers should test
// empty(). transport must be a protocol whose value is a port, since two port bytes are appended
// whatever it is.
Multiaddr Multiaddr::from_ip_port(const std::string& ip, std::uint16_t port, Proto transport) {
  Multiaddr out;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(ip, ec);
  if (ec) return out;
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    out.append({static_cast<std::uint32_t>(Proto::ip4), Bytes(b.begin(), b.end()), false});
  } else {
    auto b = addr.to_v6().to_bytes();
    out.append({static_cast<std::uint32_t>(Proto::ip6), Bytes(b.begin(), b.end()), false});
  }
  out.append({static_cast<std::uint32_t>(transport),
              Bytes{static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)}, false});
  return out;
}

std::string Multiaddr::to_string() const {
  std::string out;
  for (const auto& c : components_) {
    // Opaque components take the "/unknown-" form without a table lookup.
    const ProtoInfo* p = c.opaque ? nullptr : find_code(c.code);
    if (!p) {
      out += "/unknown-" + std::to_string(c.code);
      if (!c.value.empty()) out += "/" + hex(c.value);
      continue;
    }
    out += '/';
    out += p->name;
    if (p->kind != Kind::none) {
      auto text = value_to_text(*p, c.value);
      out += '/';
      // Hex is the fallback for a value with no text form, which with() can add because it doesn't
      // check values.
      out += text ? *text : hex(c.value);
    }
  }
  return out;
}

// Each component is copied and encoded again, so the result's bytes and components stay matched;
// neither operand changes.
Multiaddr Multiaddr::encapsulate(const Multiaddr& other) const {
  Multiaddr out = *this;
  for (const auto& c : other.components_) out.append(c);
  return out;
}

// value is the raw binary form without a length prefix, which append() adds where the protocol
// needs one.
Multiaddr Multiaddr::with(Proto proto, BytesView value) const {
  Multiaddr out = *this;
  out.append({static_cast<std::uint32_t>(proto), Bytes(value.begin(), value.end()), false});
  return out;
}

Multiaddr Multiaddr::with_peer_id(const PeerId& id) const { return with(Proto::p2p, id.bytes()); }

std::optional<PeerId> Multiaddr::peer_id() const {
  // Only the last component counts: an address ending in /p2p-circuit has no peer id here, even
  // with a /p2p/ before it.
  if (components_.empty() || components_.back().opaque || components_.back().proto() != Proto::p2p) return std::nullopt;
  // Checked again, since with() can place arbitrary bytes under p2p.
  auto id = PeerId::from_bytes(components_.back().value);
  if (!id) return std::nullopt;
  return *id;
}

Multiaddr Multiaddr::without_peer_id() const {
  // A trailing p2p value that isn't a valid id is left in place, as peer_id() finds none.
  if (!peer_id()) return *this;
  Multiaddr out;
  // Removes just the last component; an earlier /p2p/, such as a relay's, stays.
  for (std::size_t i = 0; i + 1 < components_.size(); ++i) out.append(components_[i]);
  return out;
}

// Looks at every position, so has(Proto::p2p) can be true where peer_id() is empty.
bool Multiaddr::has(Proto proto) const {
  for (const auto& c : components_)
    if (!c.opaque && c.proto() == proto) return true;
  return false;
}

}  // namespace netstack

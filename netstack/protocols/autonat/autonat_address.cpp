/*
 * Sorts addresses into global, private or neither by the IP in a multiaddr's first component.
 * ip_of extracts that IP, is_global_ip sends it to the IPv4 table or the IPv6 prefix tests, and
 * is_global and is_private combine the two. The functions keep no state.
 */
#include "netstack/protocols/autonat/autonat_address.h"

#include <array>

namespace netstack::autonat {
namespace {

// The host bits of base must be zero, because is_global_v4 compares it with an already masked
// address.
struct Net4 {
  std::uint32_t base;
  int bits;
};

constexpr std::uint32_t v4(int a, int b, int c, int d) {
  return (static_cast<std::uint32_t>(a) << 24) | (static_cast<std::uint32_t>(b) << 16) |
         (static_cast<std::uint32_t>(c) << 8) | static_cast<std::uint32_t>(d);
}

constexpr std::array<Net4, 15> kSpecial4{{
    {v4(0, 0, 0, 0), 8},        // this network
    {v4(10, 0, 0, 0), 8},       // private
    {v4(100, 64, 0, 0), 10},    // shared address space
    {v4(127, 0, 0, 0), 8},      // loopback
    {v4(169, 254, 0, 0), 16},   // link-local
    {v4(172, 16, 0, 0), 12},    // private
    {v4(192, 0, 0, 0), 24},     // protocol assignments
    {v4(192, 0, 2, 0), 24},     // documentation
    {v4(192, 168, 0, 0), 16},   // private
    {v4(198, 18, 0, 0), 15},    // benchmarking
    {v4(198, 51, 100, 0), 24},  // documentation
    {v4(203, 0, 113, 0), 24},   // documentation
    {v4(224, 0, 0, 0), 4},      // multicast
    {v4(240, 0, 0, 0), 4},      // reserved, broadcast
    {v4(255, 255, 255, 255), 32},
}};

bool is_global_v4(const boost::asio::ip::address_v4& ip) {
  const std::uint32_t a = ip.to_uint();
  for (const auto& n : kSpecial4) {
    const std::uint32_t mask = n.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - n.bits);
    if ((a & mask) == n.base) return false;
  }
  return true;
}

bool is_global_v6(const boost::asio::ip::address_v6& ip) {
  // Must come first: a mapped address starts with zero bytes and would fail the 2000::/3 test
  // below.
  if (ip.is_v4_mapped()) return is_global_v4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip));
  const auto b = ip.to_bytes();
  if ((b[0] & 0xe0) != 0x20) return false;                                   // outside 2000::/3
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // documentation
  // The 28-bit prefix ends inside b[3], so 2001:10:: to 2001:1f:: match and 2001:20:: does not.
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && (b[3] & 0xf0) == 0x10) return false;  // ORCHID
  return true;
}

}  // namespace

std::optional<boost::asio::ip::address> ip_of(const Multiaddr& addr) {
  const auto& c = addr.components();
  if (c.empty() || c[0].opaque) return std::nullopt;
  // The size check keeps the copy within the fixed array.
  if (c[0].proto() == Proto::ip4 && c[0].value.size() == 4) {
    std::array<unsigned char, 4> b{};
    std::copy(c[0].value.begin(), c[0].value.end(), b.begin());
    return boost::asio::ip::address(boost::asio::ip::address_v4(b));
  }
  if (c[0].proto() == Proto::ip6 && c[0].value.size() == 16) {
    std::array<unsigned char, 16> b{};
    std::copy(c[0].value.begin(), c[0].value.end(), b.begin());
    return boost::asio::ip::address(boost::asio::ip::address_v6(b));
  }
  return std::nullopt;
}

bool is_global_ip(const boost::asio::ip::address& ip) {
  return ip.is_v4() ? is_global_v4(ip.to_v4()) : is_global_v6(ip.to_v6());
}

bool is_global(const Multiaddr& addr) {
  auto ip = ip_of(addr);
  return ip && is_global_ip(*ip);
}

// Not the negation of is_global: without a leading IP both return false.
bool is_private(const Multiaddr& addr) {
  auto ip = ip_of(addr);
  return ip && !is_global_ip(*ip);
}

bool is_relayed(const Multiaddr& addr) { return addr.has(Proto::p2p_circuit); }

}  // namespace netstack::autonat

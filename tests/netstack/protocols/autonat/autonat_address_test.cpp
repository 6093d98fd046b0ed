/*
 * Checks the address classifiers against a table of literal multiaddrs. Each row is parsed once
 * and passed to both is_global and is_private, and relay detection gets one check of its own at
 * the end.
 */
#include "netstack/protocols/autonat/autonat_address.h"

#include <gtest/gtest.h>

namespace netstack::autonat {
namespace {

TEST(AutonatAddress, classifies_addresses) {
  const struct {
    const char* addr;
    bool global;
    // Not the negation of global: the dns4 row is false for both, since a name carries no IP to
    // classify.
    bool priv;
  } cases[] = {
      {"/ip4/11.0.0.1/tcp/1", true, false},
      {"/ip4/8.8.8.8/udp/1/quic-v1", true, false},
      {"/ip4/10.1.2.3/tcp/1", false, true},
      {"/ip4/172.16.0.1/tcp/1", false, true},
      {"/ip4/172.32.0.1/tcp/1", true, false},
      {"/ip4/192.168.1.1/tcp/1", false, true},
      {"/ip4/100.64.0.1/tcp/1", false, true},
      {"/ip4/100.128.0.1/tcp/1", true, false},
      {"/ip4/127.0.0.1/tcp/1", false, true},
      {"/ip4/169.254.1.1/tcp/1", false, true},
      {"/ip4/0.0.0.0/tcp/1", false, true},
      {"/ip4/192.0.2.5/tcp/1", false, true},
      {"/ip4/198.18.0.1/tcp/1", false, true},
      {"/ip4/224.0.0.251/udp/5353", false, true},
      {"/ip4/255.255.255.255/udp/1", false, true},
      {"/ip6/2a00:1450::1/tcp/1", true, false},
      {"/ip6/2001:db8::1/tcp/1", false, true},
      {"/ip6/::1/tcp/1", false, true},
      {"/ip6/fe80::1/tcp/1", false, true},
      {"/ip6/fd00::1/tcp/1", false, true},
      {"/ip6/::ffff:11.0.0.1/tcp/1", true, false},
      {"/ip6/::ffff:10.0.0.1/tcp/1", false, true},
      {"/dns4/example.com/tcp/1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    const auto a = Multiaddr::from_string(c.addr).value();
    EXPECT_EQ(is_global(a), c.global);
    EXPECT_EQ(is_private(a), c.priv);
  }
  EXPECT_TRUE(is_relayed(Multiaddr::from_string("/ip4/11.0.0.1/tcp/1/p2p-circuit").value()));
}

}  // namespace
}  // namespace netstack::autonat

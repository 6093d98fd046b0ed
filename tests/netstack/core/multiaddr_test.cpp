/*
 * Checks multiaddresses in their text and binary forms, and the varints the binary form is built
 * on. Known pairs are converted both ways, so a mistake made alike in reading and writing still
 * shows against the fixed bytes. Malformed input must be refused, and for text the reason is
 * compared word for word. Unknown binary codes are the exception: they are kept as opaque bytes.
 */
#include "netstack/core/multiaddr.h"

#include <gtest/gtest.h>

#include "netstack/core/varint.h"
#include "tests/netstack/test_util.h"

namespace netstack {
namespace {

using test::from_hex;
using test::to_hex;

constexpr std::string_view kPeer = "12D3KooWJ1TsijH7H5F74hfAD5XishQz3sxrmAtVY37GtNd9CqYf";

TEST(Multiaddr, text_and_binary_agree_with_other_implementation) {
  // Binary forms produced by js-libp2p's multiaddr package.
  struct Case {
    std::string text;
    std::string hex;
  } cases[] = {
      {"/ip4/127.0.0.1/tcp/4001", "047f000001060fa1"},
      {"/ip6/::1/udp/1234/quic-v1", "2900000000000000000000000000000001910204d2cd03"},
      {"/ip4/1.2.3.4/tcp/80/p2p/" + std::string(kPeer) + "/p2p-circuit/p2p/" + std::string(kPeer),
       "0401020304060050a5032600240801122079b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664a202a503260024"
       "0801122079b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664"},
      {"/dns4/example.com/tcp/443/wss", "360b6578616d706c652e636f6d0601bbde03"},
      {"/ip4/1.2.3.4/udp/1/webrtc-direct/certhash/uEiAkH5a4DPGKUuOBjYw0CgwjvcJCJMD2K_1aluKR_tpevQ",
       "0401020304910200019802d203221220241f96b80cf18a52e3818d8c340a0c23bdc24224c0f62bfd5a96e291feda5ebd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto from_text = Multiaddr::from_string(c.text);
    ASSERT_TRUE(from_text);
    EXPECT_EQ(to_hex(from_text->bytes()), c.hex);
    auto from_bin = Multiaddr::from_bytes(from_hex(c.hex));
    ASSERT_TRUE(from_bin);
    EXPECT_EQ(from_bin->to_string(), c.text);
    EXPECT_EQ(*from_bin, *from_text);
  }
}

TEST(Multiaddr, refuses_malformed_text) {
  // Some of these are near misses: 65536 is one past the largest 16-bit port, and 080 has a
  // leading zero, so it could not come back as the same text.
  const char* cases[] = {
      "",
      "/",
      "ip4/1.2.3.4",
      "/ip4",
      "/ip4/1.2.3",
      "/ip4/1.2.3.4/tcp/65536",
      "/ip4/1.2.3.4/tcp/-1",
      "/ip4/1.2.3.4/tcp/080",
      "/ip4/1.2.3.4//tcp/1",
      "/ip6/1.2.3.4",
      "/nosuch/1",
      "/p2p/notapeerid",
      "/dns4//tcp/1",
      "/certhash/xabc",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(Multiaddr::from_string(c));
  }
}

TEST(Multiaddr, a_refused_text_says_what_is_wrong_with_it) {
  // Long parts are cut in the message: 70 letters show as 60 and three dots. The last text also
  // has empty parts, yet its length is what is reported, so the size is checked first.
  const std::pair<std::string, std::string> cases[] = {
      {"", "it is empty"},
      {"/", "it names no protocol"},
      {"ip4/1.2.3.4", "it must start with \"/\", as in /ip4/192.0.2.1/tcp/4001/p2p/12D3Koo..."},
      {"/ip5/1.2.3.4", "\"ip5\" is not a known protocol"},
      {"/ip4", "\"ip4\" must be followed by an IPv4 address"},
      {"/ip4/1.2.3.4/tcp/", "\"tcp\" must be followed by a port number"},
      {"/ip4/1.2.3", "\"1.2.3\" after \"ip4\" is not an IPv4 address"},
      {"/ip4/1.2.3.4/tcp/65536", "\"65536\" after \"tcp\" is not a port number"},
      {"/ip4/1.2.3.4//tcp/1", "it has an empty part (\"//\")"},
      {"/ip4/1.2.3.4/tcp/1/p2p/12D3KooXYZ", "\"12D3KooXYZ\" after \"p2p\" is not a peer ID"},
      {"/" + std::string(70, 'x'), "\"" + std::string(60, 'x') + "...\" is not a known protocol"},
      {std::string(kMaxMultiaddrTextSize + 1, '/'), "it is longer than 4096 characters"},
  };
  for (const auto& [text, fault] : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Multiaddr::from_string(text));
    EXPECT_EQ(Multiaddr::text_fault(text), fault);
  }
  // An empty fault means that the text is valid.
  EXPECT_EQ(Multiaddr::text_fault("/ip4/1.2.3.4/tcp/1/p2p/" + std::string(kPeer)), "");
}

TEST(Multiaddr, refuses_malformed_binary) {
  // In a50326 the length promises 0x26 = 38 bytes and none follow. 36032f612f holds the name
  // "/a/", whose slashes would read as separators once written as text.
  struct Case {
    const char* name;
    std::string hex;
  } cases[] = {
      {"empty", ""},
      {"ip4 cut short", "047f0000"},
      {"port cut short", "047f00000106"},
      {"var length past the end", "a50326"},
      {"zero length value", "3600"},
      {"dns name with a slash", "36032f612f"},
      {"p2p value that is no peer id", "a503020000"},
      {"overlong varint code", "ffffffffffffffffff01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Multiaddr::from_bytes(from_hex(c.hex)));
  }
  EXPECT_EQ(Multiaddr::from_bytes(Bytes(kMaxMultiaddrSize + 1, 4)).error(), Error::limit_exceeded);
}

TEST(Multiaddr, keeps_unknown_codes_opaque) {
  // /ip4/1.2.3.4 then code 0x3039 (unknown) followed by arbitrary bytes.
  const Bytes bin = from_hex("0401020304b960deadbeef");
  // b960 is the varint 0x39 + 0x60 * 128 = 57 + 12288 = 12345. The size of an unknown code's value
  // cannot be known, so the rest of the input becomes one opaque component and bytes() still
  // returns the input unchanged.
  auto a = Multiaddr::from_bytes(bin);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->components().size(), 2u);
  EXPECT_TRUE(a->components()[1].opaque);
  EXPECT_EQ(a->components()[1].code, 0x3039u);
  EXPECT_EQ(a->bytes(), bin);
  EXPECT_EQ(a->to_string(), "/ip4/1.2.3.4/unknown-12345/deadbeef");
}

TEST(Multiaddr, peer_id_helpers) {
  auto a = *Multiaddr::from_string("/ip4/1.2.3.4/tcp/1/p2p/" + std::string(kPeer));
  ASSERT_TRUE(a.peer_id());
  EXPECT_EQ(a.peer_id()->to_base58(), kPeer);
  EXPECT_EQ(a.without_peer_id().to_string(), "/ip4/1.2.3.4/tcp/1");
  // Taking the peer ID off and putting it back must give an equal address, so neither step may
  // disturb the other components.
  EXPECT_EQ(a.without_peer_id().with_peer_id(*a.peer_id()), a);
  EXPECT_FALSE(a.without_peer_id().peer_id());
  EXPECT_TRUE(a.has(Proto::tcp));
  EXPECT_FALSE(a.has(Proto::udp));
  // The legacy name is read as p2p.
  auto legacy = Multiaddr::from_string("/ip4/1.2.3.4/tcp/1/ipfs/" + std::string(kPeer));
  ASSERT_TRUE(legacy);
  // The old name does not survive parsing; otherwise one address could compare unequal to itself
  // under two spellings.
  EXPECT_EQ(*legacy, a);
  // The address family follows from the IP text: "::1" gives ip6.
  EXPECT_EQ(Multiaddr::from_ip_port("::1", 5, Proto::tcp).to_string(), "/ip6/::1/tcp/5");
}

TEST(Varint, reads_minimal_encodings_only) {
  struct Case {
    // Seven bits a byte, lowest first: ac02 is 0x2c + 2 * 128 = 300. A lone 80 announces another
    // byte, so it is incomplete rather than invalid. 8000 spells zero in two bytes and is refused,
    // as is the ten-byte form of 2^64 - 1, although that value fits the result type.
    std::string hex;
    VarintStatus status;
    std::uint64_t value;
  } cases[] = {
      {"00", VarintStatus::ok, 0},
      {"7f", VarintStatus::ok, 127},
      {"8001", VarintStatus::ok, 128},
      {"ac02", VarintStatus::ok, 300},
      {"80", VarintStatus::incomplete, 0},
      {"", VarintStatus::incomplete, 0},
      {"8000", VarintStatus::invalid, 0},
      {"ffffffffffffffffff01", VarintStatus::invalid, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    VarintRead r;
    EXPECT_EQ(read_varint(from_hex(c.hex), r), c.status);
    // The value is compared on success alone; the zeros in the other rows are fillers. Encoding it
    // again must give the same bytes, so the writer is held to the shortest form too.
    if (c.status == VarintStatus::ok) {
      EXPECT_EQ(r.value, c.value);
      Bytes enc;
      append_varint(enc, c.value);
      EXPECT_EQ(to_hex(enc), c.hex);
    }
  }
}

}  // namespace
}  // namespace netstack

/*
 * Runs the mDNS encoder and parser against each other, then drives the peer cache with a clock it
 * sets by hand. The record tests build datagrams, decode them into a Message and pass that to the
 * query check or to parse_announcements, so a mismatch between writer and reader shows as a failed
 * round trip. One table leaves the encoder out and gives the parser Messages assembled field by
 * field. The cache tests make Announcement values directly and pass the time into add and expire,
 * so expiry is exact and nothing sleeps.
 */
#include "netstack/discovery/mdns/mdns_records.h"

#include <gtest/gtest.h>

#include "netstack/discovery/mdns/mdns_peer_cache.h"

namespace netstack::mdns {
namespace {

using std::chrono::seconds;

// Unwraps without a check, so pass texts that are known to parse.
Multiaddr addr(std::string_view text) { return Multiaddr::from_string(text).value(); }

TEST(MdnsRecords, our_query_is_a_service_query_and_a_response_is_not) {
  auto query = decode_message(build_query());
  ASSERT_TRUE(query);
  EXPECT_TRUE(is_service_query(*query));
  EXPECT_FALSE(query->is_response());

  // A copy that differs in the question's name alone, so the rejection can come from nothing else.
  Message other = *query;
  other.questions[0].name = "_http._tcp.local";
  EXPECT_FALSE(is_service_query(other));

  const PeerId local = PeerId::random();
  auto responses = build_responses("abc", local, std::vector{addr("/ip4/10.0.0.1/tcp/1")}, seconds(360));
  ASSERT_EQ(responses.size(), 1u);
  auto response = decode_message(responses[0]);
  ASSERT_TRUE(response);
  EXPECT_FALSE(is_service_query(*response));
}

TEST(MdnsRecords, announced_addresses_read_back_with_peer_and_ttl) {
  const PeerId us = PeerId::random();
  const PeerId them = PeerId::random();
  // The third entry is the first with the peer id already appended. It has to count as the same
  // address, so three inputs come back as two, in input order.
  const std::vector addrs{addr("/ip4/192.168.1.2/tcp/4001"), addr("/ip4/192.168.1.2/udp/4001/quic-v1"),
                          addr("/ip4/192.168.1.2/tcp/4001").with_peer_id(them)};
  auto datagrams = build_responses(random_peer_name(), them, addrs, seconds(360));
  ASSERT_EQ(datagrams.size(), 1u);
  auto message = decode_message(datagrams[0]);
  ASSERT_TRUE(message);

  auto found = parse_announcements(*message, us);
  ASSERT_EQ(found.size(), 2u);  // the address given twice is announced once
  EXPECT_EQ(found[0].entry, (PeerAddress{them, addrs[0]}));
  EXPECT_EQ(found[1].entry, (PeerAddress{them, addrs[1]}));
  EXPECT_EQ(found[0].ttl, seconds(360));

  // The announcing node does not discover itself.
  EXPECT_TRUE(parse_announcements(*message, them).empty());
}

TEST(MdnsRecords, many_addresses_are_split_across_datagrams_under_the_size) {
  const PeerId local = PeerId::random();
  std::vector<Multiaddr> addrs;
  // A 63 character name is the longest a DNS label may be, which makes the records large while the
  // size limit is tested.
  for (int i = 0; i < 60; ++i) addrs.push_back(addr("/ip4/10.0.0." + std::to_string(i) + "/tcp/4001"));
  auto datagrams = build_responses(std::string(63, 'p'), local, addrs, seconds(360));
  ASSERT_GT(datagrams.size(), 1u);
  std::vector<Announcement> all;
  // Each datagram must stand alone. The parser yields nothing without a PTR answer, so a datagram
  // lacking one would lose its addresses and the total below would fall short.
  for (const auto& d : datagrams) {
    EXPECT_LE(d.size(), kMaxResponseSize);
    auto m = decode_message(d);
    ASSERT_TRUE(m);
    auto found = parse_announcements(*m, PeerId::random());
    all.insert(all.end(), found.begin(), found.end());
  }
  // Equal count and equal order together show that no address is lost or repeated where one
  // datagram ends and the next begins.
  ASSERT_EQ(all.size(), addrs.size());
  for (std::size_t i = 0; i < addrs.size(); ++i) EXPECT_EQ(all[i].entry.address, addrs[i]);
}

// In the second call "/dns4/" (6), 240 letters and "/tcp/1" (6) make 252 characters. The
// "dnsaddr=" prefix (8) brings that to 260, past the 255 one TXT string can hold, even before the
// peer id.
TEST(MdnsRecords, no_datagram_without_an_address_and_overlong_texts_are_left_out) {
  const PeerId local = PeerId::random();
  EXPECT_TRUE(build_responses("abc", local, {}, seconds(360)).empty());
  // /dns4 names up to 255 characters make the TXT text overlong.
  EXPECT_TRUE(
      build_responses("abc", local, std::vector{addr("/dns4/" + std::string(240, 'a') + "/tcp/1")}, seconds(360))
          .empty());
}

// Responses shaped as other implementations send them.
TEST(MdnsRecords, foreign_responses_are_read_or_skipped_record_by_record) {
  const PeerId them = PeerId::random();
  const std::string good = "dnsaddr=/ip4/127.0.0.1/tcp/5/p2p/" + them.to_base58();
  // 16 is the DNS type number of TXT, and 12 below is that of PTR.
  auto txt = [](std::string name, std::vector<std::string> strings, std::uint32_t ttl = 120) {
    return ResourceRecord{std::move(name), 16, kClassIn, ttl, RecordData{std::move(strings)}};
  };
  // The PTR target picks the TXT records that count: their name must equal it, ignoring case, so
  // "XYZ" matches and "other" does not.
  const ResourceRecord ptr{"_p2p._udp.local", 12, kClassIn, 120, RecordData{std::string("xyz._p2p._udp.local")}};

  struct Case {
    const char* name;
    std::vector<ResourceRecord> answers;
    std::vector<ResourceRecord> additionals;
    // Must be 0 or 1 for the contents to be checked; a higher count would be compared as a number
    // only.
    std::size_t expected;
  };
  const Case cases[] = {
      {"TXT among the answers", {ptr, txt("xyz._p2p._udp.local", {good})}, {}, 1},
      {"TXT among the additionals, name in other case", {ptr}, {txt("XYZ._p2p._udp.local", {good})}, 1},
      {"several strings in one TXT", {ptr}, {txt("xyz._p2p._udp.local", {"junk", good, "dnsaddr=/bad"})}, 1},
      {"TXT of another name", {ptr}, {txt("other._p2p._udp.local", {good})}, 0},
      {"no PTR answer", {}, {txt("xyz._p2p._udp.local", {good})}, 0},
      {"address without /p2p", {ptr}, {txt("xyz._p2p._udp.local", {"dnsaddr=/ip4/1.2.3.4/tcp/5"})}, 0},
      {"address that does not parse", {ptr}, {txt("xyz._p2p._udp.local", {"dnsaddr=/ip4/999.1.1.1/tcp/5"})}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    m.flags = kResponseFlags;
    m.answers = c.answers;
    m.additionals = c.additionals;
    // A fresh id as the reader's own, so `them` is not filtered out as the local node.
    auto found = parse_announcements(m, PeerId::random());
    ASSERT_EQ(found.size(), c.expected);
    if (c.expected == 1) {
      EXPECT_EQ(found[0].entry.peer, them);
      EXPECT_EQ(found[0].entry.address, addr("/ip4/127.0.0.1/tcp/5"));
      EXPECT_EQ(found[0].ttl, seconds(120));
    }
  }
}

TEST(MdnsRecords, peer_names_are_one_random_label) {
  const std::string a = random_peer_name();
  EXPECT_GE(a.size(), 32u);
  EXPECT_LE(a.size(), kMaxLabelLength);
  // The set has no dot, so the name stays a single DNS label.
  EXPECT_EQ(a.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  EXPECT_NE(a, random_peer_name());
}

class PeerCacheTest : public ::testing::Test {
 protected:
  // `peer` indexes peers_, so it is 0 or 1. Addresses differ in the port alone, which makes (peer,
  // port) the identity of a pair.
  Announcement ann(int peer, int port, int ttl) {
    return Announcement{PeerAddress{peers_[peer], addr("/ip4/10.0.0.1/tcp/" + std::to_string(port))}, seconds(ttl)};
  }
  PeerId peers_[2] = {PeerId::random(), PeerId::random()};
  Clock::time_point t0_{};
};

TEST_F(PeerCacheTest, a_pair_is_discovered_once_and_expires_after_its_ttl) {
  PeerCache cache;
  std::vector batch{ann(0, 1, 120), ann(1, 1, 360)};
  EXPECT_EQ(cache.add(batch, t0_).size(), 2u);
  EXPECT_TRUE(cache.add(batch, t0_ + seconds(10)).empty());  // a refresh is not news
  // The refresh at 10 s moved the first pair's expiry from 120 to 130. The second now ends at 370,
  // so 130 is the nearest.
  EXPECT_EQ(cache.next_expiry(), t0_ + seconds(130));

  // The boundary is inclusive: a pair is still held at 129 and gone at exactly 130.
  EXPECT_TRUE(cache.expire(t0_ + seconds(129)).empty());
  auto gone = cache.expire(t0_ + seconds(130));
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0], batch[0].entry);
  EXPECT_EQ(cache.size(), 1u);

  // Once expired, the same pair is news again.
  EXPECT_EQ(cache.add(std::vector{ann(0, 1, 120)}, t0_ + seconds(200)).size(), 1u);
}

TEST_F(PeerCacheTest, a_zero_ttl_withdraws_a_known_pair_and_adds_nothing) {
  PeerCache cache;
  cache.add(std::vector{ann(0, 1, 120)}, t0_);
  // add reports new pairs only, so the withdrawal shows up in the next expire at the same instant.
  // Port 2 was unknown and must leave no entry behind, or two pairs would expire.
  EXPECT_TRUE(cache.add(std::vector{ann(0, 1, 0), ann(0, 2, 0)}, t0_ + seconds(5)).empty());
  auto gone = cache.expire(t0_ + seconds(5));
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(PeerCacheTest, pairs_past_the_capacity_are_ignored) {
  PeerCache cache(2);
  // With room for two, the third pair is dropped and the earlier ones are kept, not evicted.
  EXPECT_EQ(cache.add(std::vector{ann(0, 1, 60), ann(0, 2, 60), ann(0, 3, 60)}, t0_).size(), 2u);
  EXPECT_EQ(cache.size(), 2u);
  // Expiring both entries frees their room, so the pair refused before is now accepted as new.
  cache.expire(t0_ + seconds(60));
  EXPECT_EQ(cache.add(std::vector{ann(0, 3, 60)}, t0_ + seconds(61)).size(), 1u);
}

}  // namespace
}  // namespace netstack::mdns

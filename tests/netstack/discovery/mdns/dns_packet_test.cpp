/*
 * Encodes DNS messages to datagrams and decodes them back, and checks that malformed input gets a
 * specific error. Valid messages are built as structs and must survive encode_message followed by
 * decode_message. Bad datagrams are written out byte by byte behind a common header, because the
 * encoder would not produce them. The remaining tests hold the encoder to the limits on labels,
 * names, strings and the whole packet.
 */
#include "netstack/discovery/mdns/dns_packet.h"

#include <gtest/gtest.h>

namespace netstack::mdns {
namespace {

// Header with the given counts, then raw bytes.
Bytes packet(std::uint16_t qd, std::uint16_t an, std::initializer_list<std::uint8_t> rest,
             std::uint16_t flags = 0) {
  // The header is 12 bytes, so whatever follows starts at offset 12; the compression pointers in
  // the tests count from there. Only the low byte of each count is written, which limits counts to
  // 255.
  Bytes out = {0, 0, static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags), 0,
               static_cast<std::uint8_t>(qd), 0, static_cast<std::uint8_t>(an), 0, 0, 0, 0};
  out.insert(out.end(), rest);
  return out;
}

// Gives each kind of record data a turn and fills all four sections. The TXT record includes an
// empty string and one of 255 bytes, the most its length byte can express. Type 99 has no
// structured form here and is carried as raw bytes.
Message sample() {
  Message m;
  m.flags = kResponseFlags;
  m.questions.push_back({"_p2p._udp.local", 12, kClassIn | kClassTopBit});
  m.answers.push_back({"_p2p._udp.local", 12, kClassIn, 120, RecordData{std::string("abc._p2p._udp.local")}});
  m.additionals.push_back(
      {"abc._p2p._udp.local", 16, kClassIn | kClassTopBit, 120,
       RecordData{std::vector<std::string>{"dnsaddr=/ip4/1.2.3.4/tcp/1", "", std::string(255, 'x')}}});
  m.additionals.push_back({"host.local", 1, kClassIn, 7, RecordData{std::array<std::uint8_t, 4>{10, 0, 0, 1}}});
  m.additionals.push_back({"host.local", 28, kClassIn, 7, RecordData{std::array<std::uint8_t, 16>{0xfe, 0x80}}});
  m.additionals.push_back({"abc._p2p._udp.local", 33, kClassIn, 7, RecordData{SrvData{1, 2, 4001, "host.local"}}});
  m.authorities.push_back({"other.local", 99, kClassIn, 1, RecordData{Bytes{1, 2, 3}}});
  return m;
}

TEST(DnsPacket, every_record_kind_survives_a_round_trip) {
  const Message m = sample();
  auto bytes = encode_message(m);
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto back = decode_message(*bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);
}

TEST(DnsPacket, repeated_names_are_compressed_and_decode_back) {
  Message m;
  for (int i = 0; i < 10; ++i) {
    m.answers.push_back({"peer._p2p._udp.local", 16, kClassIn, 1, RecordData{std::vector<std::string>{"a"}}});
  }
  // Each record has 10 fixed bytes (type, class, TTL, data length) and 2 of data, the string's
  // length and "a". The total is 12 + 22 + 120 + 18 = 172 bytes, against 352 if every name were
  // written in full.
  auto bytes = encode_message(m);
  ASSERT_TRUE(bytes);
  // One full name (22 bytes) then nine two-byte pointers.
  EXPECT_EQ(bytes->size(), 12 + 22 + 10 * (10 + 2) + 9 * 2);
  auto back = decode_message(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

TEST(DnsPacket, names_compare_without_case) {
  EXPECT_TRUE(same_name("_P2P._udp.Local", "_p2p._udp.local"));
  // One name is the start of the other, so a comparison that stopped at the shorter length would
  // wrongly match.
  EXPECT_FALSE(same_name("_p2p._udp.local", "_p2p._udp.locals"));
}

TEST(DnsPacket, hostile_datagrams_are_refused) {
  struct Case {
    const char* name;
    Bytes input;
    DnsError expected;
  };
  // A name of 4 labels of 63 bytes (over 255 on the wire).
  Bytes long_name = packet(1, 0, {});
  // Each label is at the permitted 63 bytes, so only the sum is wrong: 4 * 64 plus the closing
  // zero is 257.
  for (int i = 0; i < 4; ++i) {
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'a');
  }
  long_name.push_back(0);
  // A complete type and class follow, which leaves the name as the only defect.
  long_name.insert(long_name.end(), {0, 12, 0, 1});

  // In the two-pointer loop, the second record's name at 29 jumps to 25, reads "x", and the
  // pointer at 27 jumps to 23. Reading "y" and "x" from there arrives at 27 again. Comparing a
  // pointer only with its own position would accept each of these jumps, so the check has to
  // remember where earlier jumps landed.
  const Case cases[] = {
      {"short header", Bytes{0, 0, 0}, DnsError::truncated},
      {"question count past the end", packet(2, 0, {1, 'a', 0, 0, 12, 0, 1}), DnsError::truncated},
      {"label past the end", packet(1, 0, {5, 'a', 'b'}), DnsError::truncated},
      {"pointer to itself", packet(1, 0, {0xC0, 12, 0, 12, 0, 1}), DnsError::bad_pointer},
      {"pointer forwards", packet(1, 0, {0xC0, 20, 0, 12, 0, 1, 0, 0, 0, 0, 1, 'a', 0}), DnsError::bad_pointer},
      {"pointer back to the start of its own name", packet(1, 0, {1, 'a', 0xC0, 12, 0, 12, 0, 1}),
       DnsError::bad_pointer},
      // The first record's raw data holds "y" "x" and a pointer back to "y";
      // the second record's name points at "x". Each pointer leads
      // backwards from where it stands, yet the chain would loop.
      {"loop through two backward pointers",
       packet(0, 2, {0, 0, 99, 0, 1, 0, 0, 0, 1, 0, 6, 1, 'y', 1, 'x', 0xC0, 23,
                     0xC0, 25, 0, 16, 0, 1, 0, 0, 0, 1, 0, 0}),
       DnsError::bad_pointer},
      {"reserved label type", packet(1, 0, {0x40, 'a', 0, 0, 12, 0, 1}), DnsError::bad_name},
      {"name over 255 bytes", long_name, DnsError::bad_name},
      {"A record of 3 bytes", packet(0, 1, {0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 3, 1, 2, 3}), DnsError::bad_rdata},
      {"AAAA record of 4 bytes", packet(0, 1, {0, 0, 28, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4}), DnsError::bad_rdata},
      {"TXT string overruns its record",
       packet(0, 1, {0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 2, 5, 'a', 0, 0}), DnsError::bad_rdata},
      {"PTR name shorter than its record",
       packet(0, 1, {0, 0, 12, 0, 1, 0, 0, 0, 1, 0, 3, 0, 0, 0}), DnsError::bad_rdata},
      {"SRV too short", packet(0, 1, {0, 0, 33, 0, 1, 0, 0, 0, 1, 0, 2, 0, 0}), DnsError::bad_rdata},
      {"rdata past the end", packet(0, 1, {0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 9, 1, 'a'}), DnsError::truncated},
      {"record header past the end", packet(0, 1, {0, 0, 16, 0}), DnsError::truncated},
      {"datagram over the ceiling", Bytes(kMaxPacketSize + 1, 0), DnsError::too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_message(c.input);
    ASSERT_FALSE(r);
    // The exact code is compared, so an input refused for some other reason than the one it was
    // built for fails the test.
    EXPECT_EQ(r.error(), make_error_code(c.expected));
  }
}

TEST(DnsPacket, a_chain_of_backward_pointers_decodes) {
  // "a" at 12; "b" and a pointer to 12 at 19; a pointer to 19 at 27.
  Bytes in = packet(3, 0, {1, 'a', 0, 0, 1, 0, 1, 1, 'b', 0xC0, 12, 0, 1, 0, 1, 0xC0, 19, 0, 1, 0, 1});
  auto m = decode_message(in);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->questions.size(), 3u);
  EXPECT_EQ(m->questions[1].name, "b.a");
  // Two jumps are needed: 27 leads to 19, which gives "b", and the pointer after it leads to 12,
  // which gives "a".
  EXPECT_EQ(m->questions[2].name, "b.a");
}

TEST(DnsPacket, names_and_strings_too_long_to_write_are_refused) {
  struct Case {
    const char* name;
    std::string dns_name;
    std::string txt;
  };
  // The long name has 4 * 63 letters and 3 dots, 255 characters as text, but takes 257 bytes on
  // the wire, so the limit must be applied to the encoded form. An empty label would be written as
  // a zero length byte, which is the mark that ends a name.
  const Case cases[] = {
      {"label over 63", std::string(64, 'a') + ".local", "x"},
      {"name over 255", std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                            std::string(63, 'd'),
       "x"},
      {"empty label", "a..local", "x"},
      {"TXT string over 255", "a.local", std::string(256, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    m.answers.push_back({c.dns_name, 16, kClassIn, 1, RecordData{std::vector<std::string>{c.txt}}});
    auto r = encode_message(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), make_error_code(DnsError::unencodable));
  }
}

TEST(DnsPacket, a_message_over_the_ceiling_is_not_written) {
  Message m;
  // Each record is valid alone; it is the sum that is refused. With repeated names compressed, 40
  // records take 12 + 9 + 39 * 2 + 40 * 261 = 10539 bytes.
  for (int i = 0; i < 40; ++i) {
    m.answers.push_back({"a.local", 16, kClassIn, 1, RecordData{std::vector<std::string>{std::string(250, 'x')}}});
  }
  auto r = encode_message(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), make_error_code(DnsError::too_large));
}

}  // namespace
}  // namespace netstack::mdns

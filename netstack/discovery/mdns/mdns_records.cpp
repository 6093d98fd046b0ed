/*
 * Translates between the discovery exchange and DNS messages. For sending, build_query and
 * build_responses fill a Message and pass it to encode_message. For receiving, the caller decodes
 * a datagram, asks is_service_query whether to answer it, and otherwise gives it to
 * parse_announcements. The instance name links the two record kinds: the PTR answer names it, and
 * the TXT records that carry the addresses must bear the same name.
 */
#include "netstack/discovery/mdns/mdns_records.h"

#include <openssl/rand.h>

#include <algorithm>

namespace netstack::mdns {
namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

std::string instance_name(std::string_view peer_name) {
  std::string out(peer_name);
  out.push_back('.');
  out.append(kServiceName);
  return out;
}

ResourceRecord ptr_record(std::string_view peer_name, std::chrono::seconds ttl) {
  return ResourceRecord{std::string(kServiceName), static_cast<std::uint16_t>(RecordType::ptr), kClassIn,
                        static_cast<std::uint32_t>(ttl.count()), RecordData{instance_name(peer_name)}};
}

// Bytes a TXT record adds to a message whose names are already written: a
// two-byte pointer for its name, type, class, ttl, length, and one string.
std::size_t txt_record_size(const std::string& text) { return 2 + 10 + 1 + text.size(); }

}  // namespace

std::string random_peer_name() {
  std::uint8_t bytes[64];
  RAND_bytes(bytes, sizeof bytes);
  // The first byte gives only the length; the characters use bytes 1 to 63, one each, as the
  // length is at most 63, the limit of a DNS label.
  const std::size_t length = 32 + bytes[0] % 32;  // 32..63
  std::string out;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) out.push_back(kAlphabet[bytes[1 + (i % 63)] % kAlphabet.size()]);
  return out;
}

Bytes build_query() {
  Message m;
  m.questions.push_back(Question{std::string(kServiceName), static_cast<std::uint16_t>(RecordType::ptr), kClassIn});
  return encode_message(m).value();
}

bool is_service_query(const Message& message) {
  if (message.is_response()) return false;
  return std::any_of(message.questions.begin(), message.questions.end(), [](const Question& q) {
    return (q.type == static_cast<std::uint16_t>(RecordType::ptr) ||
            q.type == static_cast<std::uint16_t>(RecordType::any)) &&
           same_name(q.name, kServiceName);
  });
}

std::vector<Bytes> build_responses(std::string_view peer_name, const PeerId& local,
                                   std::span<const Multiaddr> addresses, std::chrono::seconds ttl) {
  std::vector<std::string> texts;
  for (const auto& address : addresses) {
    // An address that already ends in a peer id is kept as it is, so no second /p2p component is
    // added.
    Multiaddr full = address.peer_id() ? address : address.with_peer_id(local);
    std::string text = std::string(kDnsaddrPrefix) + full.to_string();
    if (text.size() > kMaxTxtString) continue;
    if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(std::move(text));
  }

  std::vector<Bytes> out;
  const std::string name = instance_name(peer_name);
  // Header and PTR answer; every TXT record's name points back at the
  // instance name written in the PTR's data.
  const std::size_t base = 12 + (kServiceName.size() + 2) + 10 + (peer_name.size() + 3);
  std::size_t i = 0;
  while (i < texts.size()) {
    Message m;
    m.flags = kResponseFlags;
    m.answers.push_back(ptr_record(peer_name, ttl));
    std::size_t size = base;
    // The first record is taken whatever its size, so each pass advances i and the outer loop
    // ends. From a base of 74, texts of 100 bytes add 113 each: eleven give 1317, and a twelfth
    // would give 1430, so it starts the next datagram.
    while (i < texts.size() && (m.additionals.empty() || size + txt_record_size(texts[i]) <= kMaxResponseSize)) {
      size += txt_record_size(texts[i]);
      m.additionals.push_back(ResourceRecord{name, static_cast<std::uint16_t>(RecordType::txt), kClassIn,
                                             static_cast<std::uint32_t>(ttl.count()),
                                             RecordData{std::vector<std::string>{texts[i]}}});
      ++i;
    }
    auto encoded = encode_message(m);
    if (encoded) out.push_back(std::move(*encoded));
  }
  return out;
}

std::vector<Announcement> parse_announcements(const Message& message, const PeerId& local) {
  std::vector<Announcement> out;
  if (!message.is_response()) return out;
  for (const auto& answer : message.answers) {
    // The type number and the decoded alternative are both tested, since get_if gives null when
    // data holds another kind.
    const auto* target = std::get_if<std::string>(&answer.data);
    if (answer.type != static_cast<std::uint16_t>(RecordType::ptr) || target == nullptr ||
        !same_name(answer.name, kServiceName)) {
      continue;
    }
    for (const auto* section : {&message.answers, &message.additionals}) {
      for (const auto& record : *section) {
        const auto* strings = std::get_if<std::vector<std::string>>(&record.data);
        if (record.type != static_cast<std::uint16_t>(RecordType::txt) || strings == nullptr ||
            !same_name(record.name, *target)) {
          continue;
        }
        for (const auto& text : *strings) {
          if (!text.starts_with(kDnsaddrPrefix)) continue;
          auto address = Multiaddr::from_string(std::string_view(text).substr(kDnsaddrPrefix.size()));
          if (!address) continue;
          auto peer = address->peer_id();
          // Our own answers loop back to us and are dropped here.
          if (!peer || *peer == local) continue;
          // The time-to-live is that of the TXT record, not of the PTR answer.
          Announcement a{PeerAddress{*peer, address->without_peer_id()}, std::chrono::seconds(record.ttl)};
          auto same = [&](const Announcement& b) { return b.entry == a.entry; };
          // Duplicates are judged by peer and address alone, so the first one's time-to-live
          // stands.
          if (std::find_if(out.begin(), out.end(), same) == out.end()) out.push_back(std::move(a));
        }
      }
    }
  }
  return out;
}

}  // namespace netstack::mdns

// DNS messages as multicast DNS uses them: a pure, bounded codec.
//
// Decoding takes untrusted datagrams: names may be compressed, but every
// pointer must lead strictly backwards (so a chain of them always ends), a
// chain has a bounded number of jumps, a name is at most 255 bytes and a
// datagram at most kMaxPacketSize. Record types other than A, AAAA, PTR, TXT
// and SRV are kept as raw rdata. Encoding compresses repeated name suffixes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include "netstack/core/bytes.h"

namespace netstack::mdns {

// Largest datagram read or written (the multicast DNS ceiling).
inline constexpr std::size_t kMaxPacketSize = 9000;
inline constexpr std::size_t kMaxNameLength = 255;   // wire form, with length bytes
inline constexpr std::size_t kMaxLabelLength = 63;
inline constexpr std::size_t kMaxPointerJumps = 64;  // per name
inline constexpr std::size_t kMaxTxtString = 255;

enum class DnsError {
  truncated = 1,     // the datagram ends inside a field
  too_large,         // datagram over kMaxPacketSize
  bad_name,          // label or name over its limit, reserved label type
  bad_pointer,       // a compression pointer that is not strictly backwards
  bad_rdata,         // rdata whose length does not fit its type
  unencodable,       // a name or string we were asked to write is too long
};

const boost::system::error_category& dns_error_category() noexcept;
inline boost::system::error_code make_error_code(DnsError e) noexcept {
  return {static_cast<int>(e), dns_error_category()};
}

enum class RecordType : std::uint16_t {
  a = 1,
  ptr = 12,
  txt = 16,
  aaaa = 28,
  srv = 33,
  any = 255,
};

inline constexpr std::uint16_t kClassIn = 1;
// In a question: the asker would take a unicast answer. In a record: the
// cache-flush bit. Either way not part of the class proper.
inline constexpr std::uint16_t kClassTopBit = 0x8000;

struct Question {
  std::string name;  // dotted, without the final dot: "_p2p._udp.local"
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;  // with the unicast-response bit as sent

  bool operator==(const Question&) const = default;
};

struct SrvData {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::string target;
  bool operator==(const SrvData&) const = default;
};

// One decoded rdata: A, AAAA, PTR (the name), TXT (its strings), SRV, or the
// raw bytes of any other type.
using RecordData = std::variant<std::array<std::uint8_t, 4>,   // A
                                std::array<std::uint8_t, 16>,  // AAAA
                                std::string,                   // PTR target
                                std::vector<std::string>,      // TXT strings
                                SrvData,                       // SRV
                                Bytes>;                        // other

struct ResourceRecord {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;  // with the cache-flush bit as sent
  std::uint32_t ttl = 0;           // seconds
  RecordData data;

  bool operator==(const ResourceRecord&) const = default;
};

struct Message {
  std::uint16_t id = 0;  // 0 in multicast DNS
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<ResourceRecord> answers;
  std::vector<ResourceRecord> authorities;
  std::vector<ResourceRecord> additionals;

  bool is_response() const { return (flags & 0x8000) != 0; }
  bool operator==(const Message&) const = default;
};

// Flags of an authoritative response (QR and AA set).
inline constexpr std::uint16_t kResponseFlags = 0x8400;

boost::system::result<Message> decode_message(BytesView datagram);

// Fails with `unencodable` for a name or TXT string over its limit and
// `too_large` when the result would exceed kMaxPacketSize.
boost::system::result<Bytes> encode_message(const Message& message);

// Case-insensitive comparison of dotted names (ASCII only, as DNS does).
bool same_name(std::string_view a, std::string_view b);

}  // namespace netstack::mdns

template <>
struct boost::system::is_error_code_enum<netstack::mdns::DnsError> : std::true_type {};

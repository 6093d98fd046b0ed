// The strict CBOR reader every record read from outside goes through.
//
// What it accepts: maps of definite or indefinite length with text keys
// (definite or chunked, valid UTF-8) matched exactly; unknown keys skipped
// with their values, whatever their type; a repeated key refused; a missing
// required field refused; null or undefined read as an absent optional value;
// byte vectors as arrays of unsigned integers in one-byte form (a byte
// string is refused, except by read_byte_string_or_array); at most 256 levels of nesting, the record's own map
// counting as one; bytes after the record ignored. Every length is checked
// against the bytes left before anything is reserved.
//
// A record decoder lists its fields and lets `read_record` walk the map:
//
//   IdentityRequest req;
//   CborField fields[] = {
//       cbor_field("requester_peer_id", req.requester_peer_id),
//       cbor_field("timestamp", req.timestamp),
//       cbor_field("signature", req.signature),
//   };
//   if (auto st = decode_cbor_record(bytes, fields); !st) return st.error();
//
// A std::optional<T> field is not required (null, undefined or a missing key
// leave it empty); any other field is. A custom value reader is a lambda:
//   CborField{"posts", true, [&](CborReader& r) { return r.read_array(...); }}
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>
#include <nlohmann/json_fwd.hpp>

namespace ostrel::codec {

inline constexpr std::size_t kMaxCborDepth = 256;

struct CborError {
  std::string message;
};

[[noreturn]] inline void throw_exception_from_error(const CborError& e, const boost::source_location&) {
  throw std::runtime_error(e.message);
}

template <class T>
using CborResult = boost::system::result<T, CborError>;
using CborStatus = CborResult<void>;

class CborReader {
 public:
  // `in` must outlive the reader.
  explicit CborReader(std::span<const std::uint8_t> in) : in_(in) {}

  std::size_t offset() const { return pos_; }

  CborStatus read_text(std::string& out);
  CborStatus read_int64(std::int64_t& out);
  CborStatus read_uint64(std::uint64_t& out);
  CborStatus read_uint32(std::uint32_t& out);
  CborStatus read_bool(bool& out);
  // An array of unsigned integers of at most one following byte each.
  CborStatus read_byte_array(std::vector<std::uint8_t>& out);
  // A byte string (definite or in definite chunks) or such an array.
  CborStatus read_byte_string_or_array(std::vector<std::uint8_t>& out);
  CborStatus read_text_list(std::vector<std::string>& out);
  // A map of text keys to unsigned integers; a repeated key is refused.
  CborStatus read_text_u64_map(std::map<std::string, std::uint64_t>& out);
  // Any value that has a JSON form (no tags, no byte strings).
  CborStatus read_json(nlohmann::json& out);
  // Skips one value of any type (within the depth limit).
  CborStatus skip();
  // Consumes a null or undefined and returns true; otherwise consumes nothing.
  bool take_null();

  // Reads an array, calling `item` once per element with the reader placed on it.
  CborStatus read_array(const std::function<CborStatus(CborReader&)>& item);
  // Reads a map whose keys are texts, calling `entry` with each key and the
  // reader placed on its value; `entry` must consume the value.
  CborStatus read_map(const std::function<CborStatus(std::string_view key, CborReader&)>& entry);

 private:
  struct Head {
    std::uint8_t major = 0;
    std::uint8_t info = 0;
    std::uint64_t arg = 0;
    bool indefinite = false;
  };
  CborResult<Head> read_head();
  CborResult<Head> peek_head();
  // The body of a text or byte string whose head `h` was read: one run of
  // bytes, or definite chunks of the same type up to a break; each run is
  // handed to `take`.
  template <class Take>
  CborStatus read_string_body(const Head& h, Take&& take);
  CborStatus read_text_body(const Head& h, std::string& out);
  CborStatus skip_value(const Head& h);
  CborStatus enter();
  void leave() { --depth_; }
  bool next_is_break() const { return pos_ < in_.size() && in_[pos_] == 0xff; }
  std::string describe_next();
  CborError unexpected(std::string_view expected);

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
};

// One field of a record: its key, whether it must be present, and how to read its value.
struct CborField {
  std::string_view name;
  bool required = true;
  std::function<CborStatus(CborReader&)> read;
  bool seen = false;
};

// Reads a record map at the reader's position: known keys through their
// fields, unknown keys skipped, "duplicate field `x`" for a repeated key,
// then "missing field `x`" for the first required field not seen. An error
// while reading a value is prefixed with its field name.
CborStatus read_cbor_record(CborReader& reader, std::span<CborField> fields);
// The same from the start of `bytes`; bytes after the record are ignored.
CborStatus decode_cbor_record(std::span<const std::uint8_t> bytes, std::span<CborField> fields);
// The text under the key "type" of a map (the tag of an internally tagged
// variant); other entries are skipped.
CborResult<std::string> read_cbor_variant_tag(std::span<const std::uint8_t> bytes);

CborField cbor_field(std::string_view name, std::string& out);
CborField cbor_field(std::string_view name, std::int64_t& out);
CborField cbor_field(std::string_view name, std::uint64_t& out);
CborField cbor_field(std::string_view name, std::uint32_t& out);
CborField cbor_field(std::string_view name, bool& out);
CborField cbor_field(std::string_view name, std::vector<std::uint8_t>& out);
CborField cbor_field(std::string_view name, std::vector<std::string>& out);
CborField cbor_field(std::string_view name, std::map<std::string, std::uint64_t>& out);
CborField cbor_field(std::string_view name, nlohmann::json& out);

// An optional field: absent, null or undefined leave it empty.
template <class T>
CborField cbor_field(std::string_view name, std::optional<T>& out) {
  return CborField{name, false, [&out, name](CborReader& r) -> CborStatus {
                     if (r.take_null()) {
                       out.reset();
                       return {};
                     }
                     T value{};
                     CborField inner = cbor_field(name, value);
                     if (auto st = inner.read(r); !st) return st;
                     out = std::move(value);
                     return {};
                   }};
}

}  // namespace ostrel::codec

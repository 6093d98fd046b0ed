// The lenient CBOR reader of the content and board protocols: a message is
// first read into a tree of generic values, then each record is taken from
// the tree strictly in type and leniently in layout (fields in any order or
// by position, unknown entries dropped, array form, any head width).
//
// Errors carry a kind: the CBOR level gives unexpected_eof, unsupported or
// invalid_data; the field level gives other with texts such as
// "missing field `post_id`" or "invalid type: integer `5`, expected a string".
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

namespace ostrel::codec {

inline constexpr std::size_t kCborValueNestingBudget = 256;
// Room reserved in advance for any container, however large its announced length.
inline constexpr std::size_t kCborPreallocationBytes = 1024 * 1024;

enum class CborErrorKind { other, unexpected_eof, unsupported, invalid_data };

struct CborDecodeError {
  CborErrorKind kind = CborErrorKind::other;
  std::string message;
};

// Lets result<T, CborDecodeError>::value() throw with the message.
[[noreturn]] inline void throw_exception_from_error(const CborDecodeError& e, const boost::source_location&) {
  throw std::runtime_error(e.message);
}

template <class T>
using CborDecodeResult = boost::system::result<T, CborDecodeError>;
using CborDecodeStatus = CborDecodeResult<void>;

// One generic value. Texts and byte strings point into the decoded buffer or
// into the tree's own storage for chunked strings.
struct CborValue {
  enum class Kind : std::uint8_t { boolean, unsigned_int, negative_int, float32, float64, text, bytes, absent, array, map };
  Kind kind = Kind::absent;
  bool boolean = false;
  std::uint64_t unsigned_int = 0;
  std::int64_t negative_int = 0;
  double floating = 0;
  std::string_view string;  // text or bytes
  // Array elements; for a map, keys and values alternate.
  std::vector<CborValue> items;

  std::size_t map_size() const { return items.size() / 2; }
  const CborValue& key(std::size_t i) const { return items[2 * i]; }
  const CborValue& value(std::size_t i) const { return items[2 * i + 1]; }
};

// A decoded item and the storage its chunked strings live in. The input
// buffer must outlive it.
struct CborTree {
  CborValue root;
  std::deque<std::string> chunked;
};

// Reads the first complete item of `in`; bytes after it are ignored.
CborDecodeResult<CborTree> read_cbor_value_tree(std::span<const std::uint8_t> in);

// Field-level error texts.
std::string describe_cbor_value(const CborValue& v);  // "integer `5`", "string \"a\"", "map", ...
CborDecodeError cbor_type_error(const CborValue& found, std::string_view expected);
CborDecodeError cbor_value_error(const CborValue& found, std::string_view expected);
CborDecodeError cbor_length_error(std::size_t length, std::string_view expected);
CborDecodeError cbor_missing_field(std::string_view name);
CborDecodeError cbor_duplicate_field(std::string_view name);
CborDecodeError cbor_unknown_variant(std::string_view found, std::span<const std::string_view> variants);

// Field values.
CborDecodeResult<std::string> cbor_as_text(const CborValue& v);
CborDecodeResult<std::optional<std::string>> cbor_as_optional_text(const CborValue& v);
CborDecodeResult<bool> cbor_as_bool(const CborValue& v);
CborDecodeResult<std::uint32_t> cbor_as_u32(const CborValue& v);
CborDecodeResult<std::uint64_t> cbor_as_u64(const CborValue& v);
CborDecodeResult<std::int64_t> cbor_as_i64(const CborValue& v);
CborDecodeResult<std::vector<std::uint8_t>> cbor_as_byte_vector(const CborValue& v);
CborDecodeResult<std::vector<std::string>> cbor_as_text_list(const CborValue& v);
// A map of text to unsigned 64-bit; a repeated key keeps its last value.
CborDecodeResult<std::map<std::string, std::uint64_t>> cbor_as_cursor(const CborValue& v);
// An array whose every element goes through `element`.
CborDecodeStatus cbor_for_each_element(const CborValue& v, const std::function<CborDecodeStatus(const CborValue&)>& element);

// One field of a record body: its name, whether it may be left out, and how
// to take its value. `read` is called at most once.
struct CborRecordField {
  std::string_view name;
  bool optional = false;
  std::function<CborDecodeStatus(const CborValue&)> read;
};

// How a record is named in its errors: "struct PostSummaryProto" and
// "struct PostSummaryProto with 7 elements".
struct CborRecordShape {
  std::string_view expecting;
  std::string_view array_expecting;
};

// Reads a record body from a map (keys by name or zero-based position) or an
// array (values in field order). An optional field left out is not read.
CborDecodeStatus read_cbor_value_record(const CborValue& body, const CborRecordShape& shape,
                                  std::span<CborRecordField> fields);

// A tagged message split into its variant and its body: for the map form the
// entries other than "type" (as a map), for the array form the elements after
// the tag (as an array).
struct CborTaggedBody {
  std::size_t variant = 0;  // index into the variant names
  CborValue body;
};
CborDecodeResult<CborTaggedBody> split_cbor_tagged(CborValue&& message, std::string_view enum_expecting,
                                                   std::span<const std::string_view> variants);

}  // namespace ostrel::codec

// The strict JSON reader records are read with.
//
// `JsonDocument::parse` reads a text (through nlohmann's SAX parser) into a
// tree that keeps every member of every object in order, repeated keys
// included, and where each value ended, so record readers can refuse repeated
// fields and report the line and column at which reading stopped.
// `JsonDocument::from_value` wraps a value that was parsed before (a command
// argument); its messages carry no position.
//
// A record reader lists its fields, as the CBOR reader does:
//
//   CreateIdentityRequest req;
//   JsonField fields[] = {
//       json_field("displayName", req.display_name),
//       json_field("passphrase", req.passphrase),
//       json_field("bio", req.bio),                // std::optional: null or missing = absent
//       json_field("passphraseHint", req.passphrase_hint),
//   };
//   auto st = read_json_record(doc, doc.root(), "CreateIdentityRequest", fields);
//
// Rules: unknown keys are skipped; a repeated key fails with "duplicate field
// `x`"; the first required field missing (in declaration order) fails with
// "missing field `x`"; a record may also be given as a JSON array of its values
// in declaration order ("invalid length N, expected struct X with M elements"
// when it ends early; "trailing characters" (text) or "invalid length N,
// expected fewer elements in array" (value) when it has more); any other value
// fails with "invalid type: <found>, expected struct X". Messages from a text
// end with " at line L column C" (JsonError::text()).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>
#include <nlohmann/json_fwd.hpp>

namespace ostrel::codec {

inline constexpr std::size_t kMaxJsonDepth = 128;

struct JsonPosition {
  std::size_t line = 1;
  std::size_t column = 0;
};

struct JsonError {
  std::string message;
  std::optional<JsonPosition> at;
  // The message, then " at line L column C" when a position is known.
  std::string text() const;
};

[[noreturn]] inline void throw_exception_from_error(const JsonError& e, const boost::source_location&) {
  throw std::runtime_error(e.text());
}

template <class T>
using JsonResult = boost::system::result<T, JsonError>;
using JsonStatus = JsonResult<void>;

struct JsonMember;

// One JSON value. Numbers keep the form they were read in.
struct JsonNode {
  enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;    // Kind::Integer (negative numbers)
  std::uint64_t uinteger = 0;  // Kind::Unsigned (non-negative integers)
  double number = 0;           // Kind::Float
  std::string string;
  std::vector<JsonNode> items;      // Kind::Array
  std::vector<JsonMember> members;  // Kind::Object, in order, repeated keys kept
  std::size_t end = 0;              // byte offset just after the value in the text

  // The found value as messages name it: null, boolean `true`, integer `5`,
  // floating point `1.5`, string "x", sequence, map.
  std::string describe() const;
};

struct JsonMember {
  std::string key;
  std::size_t key_end = 0;  // byte offset just after the key's closing quote
  JsonNode value;
};

class JsonDocument {
 public:
  // One JSON value, then only spaces, tabs, CR and LF ("trailing characters"
  // otherwise); nesting deeper than kMaxJsonDepth is refused.
  static JsonResult<JsonDocument> parse(std::string_view text);
  // A value parsed before; positions are unknown.
  static JsonResult<JsonDocument> from_value(const nlohmann::json& value);

  const JsonNode& root() const { return root_; }
  bool from_text() const { return from_text_; }
  // An error at a byte offset of the text (no position for a value).
  JsonError error_at(std::size_t offset, std::string message) const;
  JsonPosition position(std::size_t offset) const;
  std::string_view text() const { return text_; }

 private:
  std::string text_;
  JsonNode root_;
  bool from_text_ = false;
};

// One field of a record: its key, whether it must be present, how to read it.
struct JsonField {
  std::string_view name;
  bool required = true;
  std::function<JsonStatus(const JsonDocument&, const JsonNode&)> read;
  bool seen = false;
};

// Reads `node` as the record `struct_name` (object or array form, see above).
JsonStatus read_json_record(const JsonDocument& doc, const JsonNode& node, std::string_view struct_name,
                            std::span<JsonField> fields);

// "invalid type: <found>, expected <expected>" at the end of `node`.
JsonError json_invalid_type(const JsonDocument& doc, const JsonNode& node, std::string_view expected);

JsonField json_field(std::string_view name, std::string& out);
JsonField json_field(std::string_view name, std::int64_t& out);
JsonField json_field(std::string_view name, std::optional<std::string>& out);
JsonField json_field(std::string_view name, std::optional<std::int64_t>& out);

// Value readers the fields use, for custom fields.
JsonStatus read_json_string(const JsonDocument& doc, const JsonNode& node, std::string& out);
JsonStatus read_json_i64(const JsonDocument& doc, const JsonNode& node, std::int64_t& out);

}  // namespace ostrel::codec

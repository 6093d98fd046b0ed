// The canonical CBOR writer every record of the system is written with.
//
// Records are definite-length maps whose text keys stand in the record's
// declared order; every head takes its shortest form; byte vectors are arrays
// of unsigned integers (never byte strings); an absent optional value is null
// and its key is still written. No tags, no indefinite lengths.
//
//   std::vector<std::uint8_t> out;
//   CborWriter w(out);
//   w.map(2);
//   w.key("requester_peer_id"); w.text(peer_id);
//   w.key("timestamp");         w.int64(timestamp);
//
// A tagged variant puts its tag first: w.map(1 + fields); w.key("type"); w.text("manifest"); ...
// The writer appends to a buffer the caller owns; writing cannot fail other
// than by running out of memory.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ostrel::codec {

class CborWriter {
 public:
  // `out` must outlive the writer; bytes are appended to it.
  explicit CborWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  // A head of the given major type (0..7) with its argument in shortest form.
  void head(std::uint8_t major, std::uint64_t argument);

  void map(std::uint64_t entries) { head(5, entries); }
  void array(std::uint64_t items) { head(4, items); }
  void key(std::string_view name) { text(name); }
  void text(std::string_view value);
  void uint(std::uint64_t value) { head(0, value); }
  void int64(std::int64_t value);
  void boolean(bool value) { out_.push_back(value ? 0xf5 : 0xf4); }
  void null() { out_.push_back(0xf6); }
  // A double in the shortest of half, single and double precision that
  // converts back to exactly the same value.
  void float64(double value);
  // Bytes as an array of unsigned integers, one per byte.
  void byte_array(std::span<const std::uint8_t> bytes);
  void text_list(std::span<const std::string> items);
  // A map of text keys to unsigned values, keys in ascending bytewise order
  // whatever the container, so signer and verifier always agree.
  void text_u64_map(const std::map<std::string, std::uint64_t>& entries);
  void text_u64_map(const std::unordered_map<std::string, std::uint64_t>& entries);
  // A JSON value: integers as integers, other numbers as floats, objects as
  // maps with keys in ascending bytewise order.
  void json(const nlohmann::json& value);

  // Optional values: null when absent.
  void opt_text(const std::optional<std::string>& value) { value ? text(*value) : null(); }
  void opt_uint(const std::optional<std::uint64_t>& value) { value ? uint(*value) : null(); }
  void opt_uint(const std::optional<std::uint32_t>& value) { value ? uint(*value) : null(); }
  void opt_int64(const std::optional<std::int64_t>& value) { value ? int64(*value) : null(); }
  void opt_byte_array(const std::optional<std::vector<std::uint8_t>>& value) {
    value ? byte_array(*value) : null();
  }

  std::vector<std::uint8_t>& buffer() { return out_; }

 private:
  std::vector<std::uint8_t>& out_;
};

}  // namespace ostrel::codec

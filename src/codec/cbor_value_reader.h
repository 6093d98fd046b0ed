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
#include <memory>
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

struct CborValue;

// The elements of an array or map (for a map, keys and values alternate).
// An array whose every element is an unsigned integer below 256 is held as
// bytes, one per element; its elements read as unsigned_int values all the
// same. Elements are handed out by value.
class CborItems {
 public:
  class iterator {
   public:
    using value_type = CborValue;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const CborItems* items, std::size_t i) : items_(items), i_(i) {}
    CborValue operator*() const;
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      auto old = *this;
      ++i_;
      return old;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const CborItems* items_ = nullptr;
    std::size_t i_ = 0;
  };

  CborItems() = default;
  static CborItems of_values(const CborValue* values, std::size_t n) { return {values, n, false}; }
  static CborItems of_bytes(const std::uint8_t* bytes, std::size_t n) { return {bytes, n, true}; }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  CborValue operator[](std::size_t i) const;
  CborValue front() const;
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size_}; }
  // The elements after the first `n`.
  CborItems drop_front(std::size_t n) const;
  // The elements as bytes when the array is held that way, else empty.
  std::optional<std::span<const std::uint8_t>> small_uints() const;

 private:
  CborItems(const void* data, std::size_t n, bool bytes)
      : data_(data), size_(static_cast<std::uint32_t>(n)), bytes_(bytes) {}
  const void* data_ = nullptr;
  std::uint32_t size_ = 0;
  bool bytes_ = false;
};

// One generic value: 24 bytes, only the member of its kind is meaningful.
// Texts and byte strings point into the decoded buffer or into the tree's own
// storage for chunked strings; containers point into the tree's storage.
struct CborValue {
  enum class Kind : std::uint8_t { boolean, unsigned_int, negative_int, float32, float64, text, bytes, absent, array, map };
  Kind kind = Kind::absent;
  union {
    bool boolean;
    std::uint64_t unsigned_int;
    std::int64_t negative_int;
    double floating;
    std::string_view string;  // text or bytes
    CborItems items;          // array or map
  };

  CborValue() : string() {}

  std::size_t map_size() const { return items.size() / 2; }
  CborValue key(std::size_t i) const { return items[2 * i]; }
  CborValue value(std::size_t i) const { return items[2 * i + 1]; }
};

inline CborValue CborItems::operator[](std::size_t i) const {
  if (!bytes_) return static_cast<const CborValue*>(data_)[i];
  CborValue v;
  v.kind = CborValue::Kind::unsigned_int;
  v.unsigned_int = static_cast<const std::uint8_t*>(data_)[i];
  return v;
}
inline CborValue CborItems::front() const { return (*this)[0]; }
inline CborValue CborItems::iterator::operator*() const { return (*items_)[i_]; }
inline CborItems CborItems::drop_front(std::size_t n) const {
  n = n < size_ ? n : size_;
  if (bytes_) return of_bytes(static_cast<const std::uint8_t*>(data_) + n, size_ - n);
  return of_values(static_cast<const CborValue*>(data_) + n, size_ - n);
}
inline std::optional<std::span<const std::uint8_t>> CborItems::small_uints() const {
  if (!bytes_) return std::nullopt;
  return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data_), size_);
}

// Storage of a tree's containers, filled front to back in blocks that never
// move, so a tree can be moved while values point into it.
class CborTreeStorage {
 public:
  // Room for `bytes` bytes aligned for a CborValue.
  void* allocate(std::size_t bytes);
  // A chunked string's joined bytes.
  std::string& add_string() { return chunked_.emplace_back(); }

 private:
  std::vector<std::unique_ptr<std::uint64_t[]>> blocks_;
  std::uint64_t* next_ = nullptr;
  std::size_t left_ = 0;   // words
  std::size_t grow_ = 64;  // words in the next shared block
  std::deque<std::string> chunked_;
};

// A decoded item and the storage its containers and chunked strings live in.
// The input buffer must outlive it.
struct CborTree {
  CborValue root;
  std::unique_ptr<CborTreeStorage> storage;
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
  CborValue body;           // points into the message's tree or into `entries`
  std::vector<CborValue> entries;

  CborTaggedBody() = default;
  CborTaggedBody(CborTaggedBody&&) = default;
  CborTaggedBody& operator=(CborTaggedBody&&) = default;
};
CborDecodeResult<CborTaggedBody> split_cbor_tagged(CborValue&& message, std::string_view enum_expecting,
                                                   std::span<const std::string_view> variants);

}  // namespace ostrel::codec

/*
 * Decodes one CBOR item into a tree of values, then turns tree nodes into C++ types, records and
 * tagged variants with serde-like error texts. TreeReader recurses over the input, with a nesting
 * budget bounding its depth, and places child values and joined strings in a CborTreeStorage.
 * Strings of definite length are not copied: they are views of the input, so both the input and
 * the tree's storage must outlive each node in use. The conversion functions take finished nodes
 * and read no CBOR themselves. For a tagged message, split_cbor_tagged first picks the variant and
 * yields a body that read_cbor_value_record can take.
 */
#include "src/codec/cbor_value_reader.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "src/codec/peer_text.h"
#include "src/codec/utf8.h"

namespace ostrel::codec {
namespace {

using Kind = CborValue::Kind;

// Bounds only the room reserved up front in split_cbor_tagged; a message with more entries is
// still taken, and its vector grows as they arrive.
constexpr std::size_t kMaxEnvelopeEntries = 16384;

CborDecodeError cbor_error(CborErrorKind kind, std::string message) { return CborDecodeError{kind, std::move(message)}; }
CborDecodeError field_error(std::string message) { return cbor_error(CborErrorKind::other, std::move(message)); }

// Turns a count claimed by the sender into a number of elements to reserve, capped by bytes rather
// than by count. A nine-byte head can announce 2^64-1 elements, so the claim alone must not decide
// an allocation; a container that really is larger grows as its elements are read.
template <class T>
std::size_t capped_reserve(std::uint64_t announced) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(announced, kCborPreallocationBytes / sizeof(T)));
}

// Shared blocks grow from 2 KiB to 512 KiB; a container of half a block or
// more gets a block of its own.
constexpr std::size_t kFirstBlockWords = 256;
constexpr std::size_t kMaxBlockWords = 64 * 1024;

// A single-pass recursive reader: read() takes one value, read_item() chooses by major type, and
// read_container() calls read() again for each child. After an error the position and budget are
// not rolled back, so a reader that has failed must not be used again.
class TreeReader {
 public:
  TreeReader(std::span<const std::uint8_t> in, CborTreeStorage& storage) : in_(in), storage_(storage) {}

  // Charges one unit of budget for the value itself, while enter() charges another for the
  // contents of a container. A scalar inside two arrays, such as [[300]], therefore needs five
  // units: two for each array and one for the number.
  CborDecodeStatus read(CborValue& out) {
    if (budget_ == 0) return invalid("nesting budget used up");
    --budget_;
    auto st = read_item(out);
    ++budget_;
    return st;
  }

 private:
  struct Head {
    std::uint8_t major = 0;
    std::uint8_t info = 0;
    std::uint64_t arg = 0;
    bool indefinite = false;
  };

  CborDecodeError eof() const { return cbor_error(CborErrorKind::unexpected_eof, "unexpected end of input"); }
  CborDecodeError invalid(std::string_view what) const {
    return cbor_error(CborErrorKind::invalid_data, fmt::format("{} at offset {}", what, pos_));
  }
  CborDecodeError unsupported(std::string_view what) const {
    return cbor_error(CborErrorKind::unsupported, fmt::format("{} at offset {}", what, pos_));
  }

  CborDecodeResult<std::uint64_t> read_be(std::size_t n) {
    // Comparing with the bytes left, rather than computing pos_ + n, cannot overflow, because pos_
    // never passes the end of the input.
    if (in_.size() - pos_ < n) return eof();
    std::uint64_t v = 0;
    // Big-endian: the bytes 01 2c give 1, then (1 << 8) | 0x2c = 300.
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | in_[pos_++];
    return v;
  }

  // Reads the initial byte and, for major types 0 to 5, its argument. Tags are refused here, which
  // covers them at every depth and also as string chunks.
  CborDecodeResult<Head> read_head() {
    if (pos_ >= in_.size()) return eof();
    const std::uint8_t initial = in_[pos_++];
    Head h{static_cast<std::uint8_t>(initial >> 5), static_cast<std::uint8_t>(initial & 0x1f)};
    if (h.major == 6) return unsupported("tagged item");
    // Major type 7 returns with its argument unread: the bytes after it may be float bits, and
    // read_simple decides from info how many to take.
    if (h.major == 7) return h;
    if (h.info < 24) {
      h.arg = h.info;
    } else if (h.info <= 27) {
      // Info 24 to 27 means 1, 2, 4 or 8 argument bytes; the initial byte 0x19 has info 25, so 1
      // << 1 = 2 bytes follow.
      auto v = read_be(std::size_t{1} << (h.info - 24));
      if (!v) return v.error();
      h.arg = *v;
    } else if (h.info == 31 && h.major >= 2) {
      h.indefinite = true;
    } else {
      return invalid("malformed head");
    }
    return h;
  }

  // Enters the contents of an array or map.
  CborDecodeStatus enter() {
    if (budget_ == 0) return invalid("nesting budget used up");
    --budget_;
    return {};
  }

  bool at_break() const { return pos_ < in_.size() && in_[pos_] == 0xff; }

  // Returns a view of the input, not a copy. The length is compared as 64 bits before it is
  // narrowed, so a huge announced length ends as an end-of-input error.
  CborDecodeResult<std::string_view> take(std::uint64_t n) {
    if (in_.size() - pos_ < n) return eof();
    std::string_view s(reinterpret_cast<const char*>(in_.data() + pos_), static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return s;
  }

  CborDecodeStatus read_string(const Head& h, CborValue& out) {
    out.kind = h.major == 2 ? Kind::bytes : Kind::text;
    if (!h.indefinite) {
      auto s = take(h.arg);
      if (!s) return s.error();
      out.string = *s;
    } else {
      // Chunks lie apart in the input with heads between them, so they need one joined copy. It
      // belongs to the tree's storage because out.string is only a view of it.
      std::string& joined = storage_.add_string();
      for (;;) {
        if (pos_ >= in_.size()) return eof();
        if (at_break()) {
          ++pos_;
          break;
        }
        auto chunk = read_head();
        if (!chunk) return chunk.error();
        // A chunk must have the string's own major type and a definite length, so indefinite
        // strings cannot nest and this loop needs no budget.
        if (chunk->major != h.major || chunk->indefinite) return invalid("bad chunk in indefinite-length string");
        auto s = take(chunk->arg);
        if (!s) return s.error();
        joined.append(*s);
      }
      out.string = joined;
    }
    // Checked once on the joined text, so a character whose bytes are split between two chunks is
    // accepted. Byte strings are not checked here; cbor_as_text does that when one is used as
    // text.
    if (out.kind == Kind::text && !is_valid_utf8(out.string)) return invalid("invalid UTF-8 in text");
    return {};
  }

  // The unsigned integer below 256 whose head starts at `p`, and the head's
  // length; nullopt for anything else or a head cut short.
  std::optional<std::pair<std::uint8_t, std::size_t>> small_uint_at(std::size_t p) const {
    // The caller makes sure that p is inside the input.
    const std::uint8_t initial = in_[p];
    if (initial < 24) return std::pair{initial, std::size_t{1}};
    if (initial < 24 || initial > 27) return std::nullopt;
    const std::size_t len = std::size_t{1} << (initial - 24);
    if (in_.size() - p - 1 < len) return std::nullopt;
    // Wider encodings count too if their high bytes are zero: 19 00 05 has len 2, its first
    // argument byte is 0, and the result is the value 5 with a total length of 3. 19 01 2c (300)
    // is turned down at the byte 01.
    for (std::size_t i = 1; i < len; ++i) {
      if (in_[p + i] != 0) return std::nullopt;
    }
    return std::pair{in_[p + len], len + 1};
  }

  // An array whose elements are all unsigned integers below 256, kept as one
  // byte each. False, with nothing read, when it is anything else; the
  // general path then reads it and reports any fault.
  bool read_small_uints(const Head& h, CborValue& out) {
    std::size_t p = pos_;
    std::size_t n = 0;
    for (;; ++n) {
      if (!h.indefinite && n == h.arg) break;
      // An overstated definite count ends here, since each element uses at least one byte of
      // input.
      if (p >= in_.size()) return false;
      if (h.indefinite && in_[p] == 0xff) break;
      auto e = small_uint_at(p);
      if (!e) return false;
      p += e->second;
    }
    if (n == 0 || n > std::numeric_limits<std::uint32_t>::max()) return false;
    auto* bytes = static_cast<std::uint8_t*>(storage_.allocate(n));
    for (std::size_t i = 0; i < n; ++i) {
      // The same bytes passed in the first loop, so this result is never empty.
      auto e = small_uint_at(pos_);
      bytes[i] = e->first;
      pos_ += e->second;
    }
    // Steps over the break byte that ended the first pass.
    if (h.indefinite) ++pos_;
    out.items = CborItems::of_bytes(bytes, n);
    return true;
  }

  CborDecodeStatus read_container(const Head& h, CborValue& out) {
    out.kind = h.major == 4 ? Kind::array : Kind::map;
    const std::size_t per = h.major == 4 ? 1 : 2;
    if (auto st = enter(); !st) return st;
    // The packed form skips read() for the elements, so the budget is tested here in its place.
    // With none left, the general path runs and fails on the first element, which keeps the depth
    // limit the same for both forms.
    if (h.major == 4 && budget_ > 0 && read_small_uints(h, out)) {
      ++budget_;
      return {};
    }
    // Elements gather at the end of the scratch list while nested containers
    // come and go after them, then move to the tree's storage in one piece.
    const std::size_t base = scratch_.size();
    if (!h.indefinite) {
      // The count is capped before it is doubled for a map's keys and values, as doubling a raw
      // 64-bit count could wrap round.
      const std::size_t wanted = base + capped_reserve<CborValue>(h.arg) * per;
      // Reserving at least twice the old capacity keeps growth geometric; exact reserves for many
      // small nested containers could copy the whole list each time.
      if (wanted > scratch_.capacity()) scratch_.reserve(std::max(wanted, 2 * scratch_.capacity()));
    }
    for (std::uint64_t i = 0; h.indefinite || i < h.arg; ++i) {
      if (h.indefinite) {
        if (pos_ >= in_.size()) return eof();
        // The break is looked for only where an element or a key would start. Between a key and
        // its value, 0xff goes through read() instead and is refused as an unsupported simple
        // value.
        if (at_break()) {
          ++pos_;
          break;
        }
      }
      for (std::size_t k = 0; k < per; ++k) {
        // Read into a local, not into a slot of scratch_, because nested containers push to the
        // same list and may reallocate it while this value is being filled.
        CborValue item;
        if (auto st = read(item); !st) return st;
        scratch_.push_back(item);
      }
    }
    const std::size_t n = scratch_.size() - base;
    if (n > std::numeric_limits<std::uint32_t>::max()) return invalid("container too large");
    auto* values = static_cast<CborValue*>(storage_.allocate(n * sizeof(CborValue)));
    // The storage hands out raw words, so the values are constructed in place rather than
    // assigned.
    std::uninitialized_copy_n(scratch_.begin() + static_cast<std::ptrdiff_t>(base), n, values);
    // Drops this container's elements and leaves those of the enclosing ones, which lie below
    // base. The capacity stays for the next container.
    scratch_.resize(base);
    out.items = CborItems::of_values(values, n);
    ++budget_;
    return {};
  }

  // Takes false, true, null, undefined and the 32-bit and 64-bit floats. Null and undefined both
  // become absent, so later code cannot tell them apart. Half floats (info 25) and a stray break
  // (info 31) fall to the default and are refused.
  CborDecodeStatus read_simple(std::uint8_t info, CborValue& out) {
    switch (info) {
      case 20:
      case 21:
        out.kind = Kind::boolean;
        out.boolean = info == 21;
        return {};
      case 22:
      case 23:
        out.kind = Kind::absent;
        return {};
      case 26: {
        auto v = read_be(4);
        if (!v) return v.error();
        out.kind = Kind::float32;
        out.floating = std::bit_cast<float>(static_cast<std::uint32_t>(*v));
        return {};
      }
      case 27: {
        auto v = read_be(8);
        if (!v) return v.error();
        out.kind = Kind::float64;
        out.floating = std::bit_cast<double>(*v);
        return {};
      }
      default:
        return unsupported("unsupported simple value");
    }
  }

  CborDecodeStatus read_item(CborValue& out) {
    auto h = read_head();
    if (!h) return h.error();
    switch (h->major) {
      case 0:
        out.kind = Kind::unsigned_int;
        out.unsigned_int = h->arg;
        return {};
      case 1:
        // CBOR stores a negative integer as -1 - arg. The largest arg let through, 2^63 - 1, gives
        // exactly -2^63, so the subtraction below cannot overflow.
        if (h->arg > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return invalid("negative integer below the signed 64-bit range");
        }
        out.kind = Kind::negative_int;
        out.negative_int = -1 - static_cast<std::int64_t>(h->arg);
        return {};
      case 2:
      case 3:
        return read_string(*h, out);
      case 4:
      case 5:
        return read_container(*h, out);
      default:
        return read_simple(h->info, out);
    }
  }

  std::span<const std::uint8_t> in_;
  CborTreeStorage& storage_;
  // Works as a stack shared by all open containers: each owns the part from its own base up to the
  // base of the next one inside it.
  std::vector<CborValue> scratch_;
  std::size_t pos_ = 0;
  std::size_t budget_ = kCborValueNestingBudget;
};

// Rust-style debug quoting: quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = utf8_sequence_length(s.substr(i));
    // A byte that starts no valid sequence is passed on alone, so the loop always moves forward.
    if (len == 0) len = 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));  // C1 controls
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

// Writes the shortest digits that read back as the same double, without an exponent, and adds ".0"
// to whole numbers: 3 becomes "3.0". A 32-bit float is widened first, so 0.1 sent as one shows as
// 0.10000000149011612. The buffer holds the longest such text, a little over 320 characters for
// the smallest magnitudes.
std::string float_text(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  std::string s(buf, ec == std::errc{} ? end : buf);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

bool is_integer(const CborValue& v) { return v.kind == Kind::unsigned_int || v.kind == Kind::negative_int; }

}  // namespace

// Hands out 8-byte-aligned, uninitialised memory, rounded up to whole words: 9 bytes take 2 words.
// Zero bytes give nullptr, which is what an empty container gets.
void* CborTreeStorage::allocate(std::size_t bytes) {
  const std::size_t words = (bytes + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t);
  if (words == 0) return nullptr;
  if (words > left_) {
    // A large request leaves the current shared block in use for later small ones. Anything
    // smaller is under half of the next block, so it is sure to fit after the switch below; what
    // was left of the old block then goes unused. With 156 words left and grow_ at 512, a request
    // for 200 starts a new block, while one for 300 gets its own.
    if (words >= std::max(grow_, kFirstBlockWords) / 2) {
      return blocks_.emplace_back(std::make_unique_for_overwrite<std::uint64_t[]>(words)).get();
    }
    grow_ = std::max(grow_, kFirstBlockWords);
    next_ = blocks_.emplace_back(std::make_unique_for_overwrite<std::uint64_t[]>(grow_)).get();
    left_ = grow_;
    grow_ = std::min(2 * grow_, kMaxBlockWords);
  }
  void* p = next_;
  next_ += words;
  left_ -= words;
  return p;
}

// Reads the first item only; bytes after it are neither looked at nor reported. The storage sits
// behind a pointer, so the reader's reference to it and the views into it hold when the tree is
// moved to the caller.
CborDecodeResult<CborTree> read_cbor_value_tree(std::span<const std::uint8_t> in) {
  CborTree tree;
  tree.storage = std::make_unique<CborTreeStorage>();
  TreeReader reader(in, *tree.storage);
  if (auto st = reader.read(tree.root); !st) return st.error();
  return tree;
}

std::string describe_cbor_value(const CborValue& v) {
  switch (v.kind) {
    case Kind::boolean: return fmt::format("boolean `{}`", v.boolean);
    case Kind::unsigned_int: return fmt::format("integer `{}`", v.unsigned_int);
    case Kind::negative_int: return fmt::format("integer `{}`", v.negative_int);
    case Kind::float32:
    case Kind::float64: return fmt::format("floating point `{}`", float_text(v.floating));
    case Kind::text:
      // A long text of a peer shows cut.
      if (v.string.size() > kMaxPeerTextBytes) return "string " + debug_quoted(clip_peer_text(v.string));
      return "string " + debug_quoted(v.string);
    case Kind::bytes: return "byte array";
    case Kind::absent: return "Option value";
    case Kind::array: return "sequence";
    case Kind::map: return "map";
  }
  return "value";
}

CborDecodeError cbor_type_error(const CborValue& found, std::string_view expected) {
  return field_error(fmt::format("invalid type: {}, expected {}", describe_cbor_value(found), expected));
}
CborDecodeError cbor_value_error(const CborValue& found, std::string_view expected) {
  return field_error(fmt::format("invalid value: {}, expected {}", describe_cbor_value(found), expected));
}
CborDecodeError cbor_length_error(std::size_t length, std::string_view expected) {
  return field_error(fmt::format("invalid length {}, expected {}", length, expected));
}
CborDecodeError cbor_missing_field(std::string_view name) { return field_error(fmt::format("missing field `{}`", name)); }
CborDecodeError cbor_duplicate_field(std::string_view name) {
  return field_error(fmt::format("duplicate field `{}`", name));
}
CborDecodeError cbor_unknown_variant(std::string_view found, std::span<const std::string_view> variants) {
  std::string expected;
  if (variants.empty()) {
    expected = "there are no variants";
  } else if (variants.size() == 1) {
    expected = fmt::format("`{}`", variants[0]);
  } else if (variants.size() == 2) {
    expected = fmt::format("`{}` or `{}`", variants[0], variants[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < variants.size(); ++i) expected += fmt::format("{}`{}`", i ? ", " : "", variants[i]);
  }
  // Only the shown name is cut; the comparison with the known variants was made on the full one.
  const std::string shown = found.size() > kMaxPeerTextBytes ? clip_peer_text(found) : std::string(found);
  return field_error(fmt::format("unknown variant `{}`, expected {}", shown, expected));
}

// Takes a byte string as text when it is valid UTF-8. If it is not, the type was acceptable but
// the content was not, hence a value error and not a type error.
CborDecodeResult<std::string> cbor_as_text(const CborValue& v) {
  if (v.kind == Kind::text) return std::string(v.string);
  if (v.kind == Kind::bytes) {
    if (!is_valid_utf8(v.string)) return cbor_value_error(v, "a string");
    return std::string(v.string);
  }
  return cbor_type_error(v, "a string");
}

CborDecodeResult<std::optional<std::string>> cbor_as_optional_text(const CborValue& v) {
  if (v.kind == Kind::absent) return std::optional<std::string>{};
  auto t = cbor_as_text(v);
  if (!t) return t.error();
  return std::optional<std::string>{std::move(*t)};
}

CborDecodeResult<bool> cbor_as_bool(const CborValue& v) {
  if (v.kind == Kind::boolean) return v.boolean;
  return cbor_type_error(v, "a boolean");
}

// The integer conversions separate two faults: a node that is no integer is a type error, while an
// integer out of range is a value error. 4294967296 is one past the u32 maximum and gives the
// latter.
CborDecodeResult<std::uint32_t> cbor_as_u32(const CborValue& v) {
  if (!is_integer(v)) return cbor_type_error(v, "u32");
  if (v.kind == Kind::negative_int || v.unsigned_int > std::numeric_limits<std::uint32_t>::max()) {
    return cbor_value_error(v, "u32");
  }
  return static_cast<std::uint32_t>(v.unsigned_int);
}

CborDecodeResult<std::uint64_t> cbor_as_u64(const CborValue& v) {
  if (!is_integer(v)) return cbor_type_error(v, "u64");
  if (v.kind == Kind::negative_int) return cbor_value_error(v, "u64");
  return v.unsigned_int;
}

CborDecodeResult<std::int64_t> cbor_as_i64(const CborValue& v) {
  if (!is_integer(v)) return cbor_type_error(v, "i64");
  if (v.kind == Kind::negative_int) return v.negative_int;
  if (v.unsigned_int > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return cbor_value_error(v, "i64");
  }
  return static_cast<std::int64_t>(v.unsigned_int);
}

// Stops at the first error from the callback and returns it unchanged.
CborDecodeStatus cbor_for_each_element(const CborValue& v,
                                       const std::function<CborDecodeStatus(const CborValue&)>& element) {
  if (v.kind != Kind::array) return cbor_type_error(v, "a sequence");
  for (const auto& item : v.items) {
    if (auto st = element(item); !st) return st;
  }
  return {};
}

CborDecodeResult<std::vector<std::uint8_t>> cbor_as_byte_vector(const CborValue& v) {
  std::vector<std::uint8_t> out;
  if (v.kind == Kind::array) {
    // An array held in packed form is copied in one go. Others are judged element by element
    // below, so [1, 300] fails with an error that names 300.
    if (auto bytes = v.items.small_uints()) return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
    out.reserve(capped_reserve<std::uint8_t>(v.items.size()));
  }
  auto st = cbor_for_each_element(v, [&](const CborValue& e) -> CborDecodeStatus {
    if (!is_integer(e)) return cbor_type_error(e, "u8");
    if (e.kind == Kind::negative_int || e.unsigned_int > 255) return cbor_value_error(e, "u8");
    out.push_back(static_cast<std::uint8_t>(e.unsigned_int));
    return {};
  });
  if (!st) return st.error();
  return out;
}

CborDecodeResult<std::vector<std::string>> cbor_as_text_list(const CborValue& v) {
  std::vector<std::string> out;
  if (v.kind == Kind::array) out.reserve(capped_reserve<std::string>(v.items.size()));
  auto st = cbor_for_each_element(v, [&](const CborValue& e) -> CborDecodeStatus {
    auto t = cbor_as_text(e);
    if (!t) return t.error();
    out.push_back(std::move(*t));
    return {};
  });
  if (!st) return st.error();
  return out;
}

CborDecodeResult<std::map<std::string, std::uint64_t>> cbor_as_cursor(const CborValue& v) {
  if (v.kind != Kind::map) return cbor_type_error(v, "a map");
  std::map<std::string, std::uint64_t> out;
  for (std::size_t i = 0; i < v.map_size(); ++i) {
    auto key = cbor_as_text(v.key(i));
    if (!key) return key.error();
    auto value = cbor_as_u64(v.value(i));
    if (!value) return value.error();
    // A repeated key is not an error here: the last value wins.
    out.insert_or_assign(std::move(*key), *value);
  }
  return out;
}

// Fills the fields from either of two forms: an array, matched by position, or a map, matched by
// key. The readers in fields write their targets as they go, so after an error some targets may
// already be changed.
CborDecodeStatus read_cbor_value_record(const CborValue& body, const CborRecordShape& shape,
                                  std::span<CborRecordField> fields) {
  if (body.kind == Kind::array) {
    const CborItems& items = body.items;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // In the array form each field needs an element, even an optional one: two elements for
      // three fields fail with length 2.
      if (i >= items.size()) return cbor_length_error(i, shape.array_expecting);
      if (auto st = fields[i].read(items[i]); !st) return st;
    }
    if (items.size() > fields.size()) {
      return cbor_length_error(items.size(), fmt::format("{} element{} in sequence", fields.size(),
                                                         fields.size() == 1 ? "" : "s"));
    }
    return {};
  }
  if (body.kind != Kind::map) return cbor_type_error(body, shape.expecting);
  // One mark per field, kept on the stack for up to 32 fields to spare an allocation.
  unsigned char small_seen[32] = {};
  std::vector<unsigned char> large_seen;
  unsigned char* seen = small_seen;
  if (fields.size() > std::size(small_seen)) {
    large_seen.assign(fields.size(), 0);
    seen = large_seen.data();
  }
  for (std::size_t e = 0; e < body.map_size(); ++e) {
    const CborValue key = body.key(e);
    // An index equal to fields.size() stands for an unknown key, whose value is skipped.
    std::size_t index = fields.size();
    if (key.kind == Kind::text || key.kind == Kind::bytes) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name == key.string) index = i;
      }
    } else if (key.kind == Kind::unsigned_int) {
      // An integer key is the field's position in fields. It shares the seen mark with the field's
      // name, so key 0 followed by the name of the first field counts as a duplicate.
      if (key.unsigned_int < fields.size()) index = static_cast<std::size_t>(key.unsigned_int);
    } else {
      return cbor_type_error(key, "field identifier");
    }
    if (index == fields.size()) continue;
    if (seen[index]) return cbor_duplicate_field(fields[index].name);
    seen[index] = true;
    if (auto st = fields[index].read(body.value(e)); !st) return st;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // The reader of an absent optional field is never called, so its target keeps the value it had
    // before.
    if (!seen[i] && !fields[i].optional) return cbor_missing_field(fields[i].name);
  }
  return {};
}

// Separates the variant tag from the rest of the message. In an array the tag is the first element
// and the body is a view of the others; in a map it is the value under "type", wherever that
// stands, so {"a":1,"type":"x","b":2} leaves a, 1, b, 2 as the body.
CborDecodeResult<CborTaggedBody> split_cbor_tagged(CborValue&& message, std::string_view enum_expecting,
                                                   std::span<const std::string_view> variants) {
  auto variant_of = [&](const CborValue& tag) -> CborDecodeResult<std::size_t> {
    auto name = cbor_as_text(tag);
    if (!name) {
      // Text and byte tags keep cbor_as_text's own error, which is about their content; other
      // kinds get an error that says a variant identifier was expected.
      if (tag.kind == Kind::text || tag.kind == Kind::bytes) return name.error();
      return cbor_type_error(tag, "variant identifier");
    }
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (variants[i] == *name) return i;
    }
    return cbor_unknown_variant(*name, variants);
  };
  CborTaggedBody out;
  if (message.kind == Kind::array) {
    if (message.items.empty()) return cbor_missing_field("type");
    auto variant = variant_of(message.items.front());
    if (!variant) return variant.error();
    out.variant = *variant;
    out.body.kind = Kind::array;
    out.body.items = message.items.drop_front(1);
    return out;
  }
  if (message.kind != Kind::map) return cbor_type_error(message, enum_expecting);
  // items counts keys and values separately, hence the factor of two on the cap.
  out.entries.reserve(std::min(message.items.size(), 2 * kMaxEnvelopeEntries));
  bool tagged = false;
  for (std::size_t e = 0; e < message.map_size(); ++e) {
    const CborValue key = message.key(e);
    const CborValue value = message.value(e);
    if ((key.kind == Kind::text || key.kind == Kind::bytes) && key.string == "type") {
      if (tagged) return cbor_duplicate_field("type");
      auto variant = variant_of(value);
      if (!variant) return variant.error();
      out.variant = *variant;
      tagged = true;
      continue;
    }
    out.entries.push_back(key);
    out.entries.push_back(value);
  }
  if (!tagged) return cbor_missing_field("type");
  out.body.kind = Kind::map;
  // Must come after the last push_back, as growth would move the buffer that the body points to.
  // The body stays a view of out.entries: moving the vector keeps that buffer, but a copy of the
  // result would still point to the original's entries.
  out.body.items = CborItems::of_values(out.entries.data(), out.entries.size());
  return out;
}

}  // namespace ostrel::codec

/*
 * Decodes one messaging record from CBOR, going over the same bytes twice. The first pass walks
 * the outer map or array, finds the tag, checks what it skips and notes where each field's value
 * starts; the second goes back to those offsets and reads each value by the rule of its field. Two
 * passes are needed because the tag decides the field list and may stand after the fields in a
 * map. The variant number and the field index link the tag list, the field tables and the final
 * build step, so these must change together. Malformed input comes back as an error result, not an
 * exception.
 */
#include "src/records/messaging_message_decoder.h"

#include <array>
#include <limits>
#include <stdexcept>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "src/codec/peer_text.h"
#include "src/codec/utf8.h"

namespace ostrel::records {

// Only Syntax prints the offset; the one that an Eof or Depth error carries is dropped. The 256 in
// the Depth text is written by hand and must follow kMaxDepth.
std::string MessageDecodeError::describe() const {
  switch (kind) {
    case Kind::Eof: return "unexpected end of input";
    case Kind::Syntax: return fmt::format("syntax error at offset {}: {}", offset, text);
    case Kind::Depth: return "recursion limit exceeded: nesting deeper than 256 levels";
    case Kind::Semantic: break;
  }
  return text;
}

// Boost.System finds this by argument-dependent lookup when value() is called on a result that
// holds an error, so such a caller gets a std::runtime_error with the text of describe().
void throw_exception_from_error(const MessageDecodeError& e, const boost::source_location&) {
  throw std::runtime_error(e.describe());
}

namespace {

using Kind = MessageDecodeError::Kind;
using Error = MessageDecodeError;
template <class T>
using Res = boost::system::result<T, Error>;
using Status = Res<void>;

// Counts containers, with the record itself as level 1. A scalar inside the 256th container is
// still accepted, since only containers are checked.
constexpr std::size_t kMaxDepth = 256;
constexpr std::size_t kMaxTagLength = 4096;

// Decides how read_value reads a field and which alternative of Value it yields; build relies on
// that pairing.
enum class FieldKind : std::uint8_t { Text, Unsigned, Signed, Bytes, OptText, Status };
struct FieldSpec {
  std::string_view name;
  FieldKind kind;
};

// The order is part of the format: an index here is the field's numeric key, its place after the
// tag in an array, and the slot build takes it from. Moving reply_to, for instance, would break
// v[6] in build.
constexpr std::array<FieldSpec, 11> kDirectFields{{
    {"message_id", FieldKind::Text},
    {"conversation_id", FieldKind::Text},
    {"sender_peer_id", FieldKind::Text},
    {"recipient_peer_id", FieldKind::Text},
    {"content_encrypted", FieldKind::Bytes},
    {"content_type", FieldKind::Text},
    {"reply_to", FieldKind::OptText},
    {"nonce_counter", FieldKind::Unsigned},
    {"lamport_clock", FieldKind::Unsigned},
    {"timestamp", FieldKind::Signed},
    {"signature", FieldKind::Bytes},
}};
constexpr std::array<FieldSpec, 6> kAckFields{{
    {"message_id", FieldKind::Text},
    {"conversation_id", FieldKind::Text},
    {"peer_id", FieldKind::Text},
    {"status", FieldKind::Status},
    {"timestamp", FieldKind::Signed},
    {"signature", FieldKind::Bytes},
}};
constexpr std::array<FieldSpec, 4> kEditFields{{
    {"message_id", FieldKind::Text},
    {"new_content_encrypted", FieldKind::Bytes},
    {"nonce_counter", FieldKind::Unsigned},
    {"edited_at", FieldKind::Signed},
}};

// Any number above 1 gets the edit fields, so a new tag needs its own case here and in build.
std::span<const FieldSpec> fields_of(std::size_t variant) {
  switch (variant) {
    case 0: return kDirectFields;
    case 1: return kAckFields;
    default: return kEditFields;
  }
}

// read_tag returns the index of the match, so the order must be that of the cases in fields_of and
// build.
constexpr std::array<std::string_view, 3> kTags{"message", "ack", "edit_message"};

using Value =
    std::variant<std::monostate, std::string, std::uint64_t, std::int64_t, MessageBytes, std::optional<std::string>,
                 AckStatus>;

// A decoded item head. The meaning of arg depends on major: the value of an integer (for major 1
// the number is -1 - arg), the byte length of a string, the item count of an array or the pair
// count of a map.
struct Head {
  std::uint8_t major = 0;
  std::uint8_t info = 0;
  std::uint64_t arg = 0;
  bool indefinite = false;
  // This is the byte 0xff, which the loops below also compare raw when they look for the end of an
  // indefinite container.
  bool is_break() const { return major == 7 && info == 31; }
  bool is_absent() const { return major == 7 && (info == 22 || info == 23); }
};

// CBOR stores a negative number as -1 - arg, so arg 0 prints as -1 and arg 499 as -500. The
// largest arg is handled apart because arg + 1 would wrap to 0.
std::string negative_text(std::uint64_t arg) {
  if (arg == std::numeric_limits<std::uint64_t>::max()) return "-18446744073709551616";
  return fmt::format("-{}", arg + 1);
}

// How an error names the item it found.
std::string found(const Head& h) {
  switch (h.major) {
    case 0: return fmt::format("integer `{}`", h.arg);
    case 1: return fmt::format("integer `{}`", negative_text(h.arg));
    case 2: return "byte string";
    case 3: return "string";
    case 4: return "sequence";
    case 5: return "map";
    case 6: return "tagged item";
    default: break;
  }
  // Major 7 is told apart by info alone. A stray break is named a simple value, for instance where
  // a definite map should have a key.
  switch (h.info) {
    case 20: return "boolean `false`";
    case 21: return "boolean `true`";
    case 22: return "null";
    case 23: return "undefined";
    case 25:
    case 26:
    case 27: return "floating point";
    default: return "simple value";
  }
}

Error semantic(std::string text) { return Error{Kind::Semantic, 0, std::move(text)}; }

Error invalid_type(const Head& h, std::string_view expected, std::string_view field) {
  return semantic(fmt::format("invalid type: {}, expected {} for field `{}`", found(h), expected, field));
}

class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> in) : in_(in) {}

  // An empty payload fails in head() with Eof. Both forms below use the same read_tag, skip,
  // read_value and build, so they differ only in how they find the values.
  MessageDecodeResult run() {
    auto h = head();
    if (!h) return h.error();
    if (h->major == 5) return map_form(*h);
    if (h->major == 4) return array_form(*h);
    return semantic(fmt::format("invalid type: {}, expected a map", found(*h)));
  }

 private:
  // A map entry whose value was skipped but not yet read. by_name tells whether name or position
  // holds the key; value_at is the offset of the value's head, to which pos_ is set back later.
  struct Entry {
    bool by_name = true;
    std::string name;
    std::uint64_t position = 0;
    std::size_t value_at = 0;
  };

  std::size_t left() const { return in_.size() - pos_; }
  Error eof() const { return Error{Kind::Eof, pos_, {}}; }
  Error syntax(std::size_t at, std::string text) const { return Error{Kind::Syntax, at, std::move(text)}; }

  // Reads one item head and leaves pos_ on the byte after it. The top three bits are the major
  // type and the low five the info: 0x19 0x01 0x00 gives major 0, info 25 and arg 256. Heads
  // longer than needed are accepted, so 0x18 0x05 is 5.
  Res<Head> head() {
    const std::size_t at = pos_;
    if (pos_ >= in_.size()) return eof();
    const std::uint8_t b = in_[pos_++];
    Head h{static_cast<std::uint8_t>(b >> 5), static_cast<std::uint8_t>(b & 0x1f), 0, false};
    if (h.info < 24) {
      h.arg = h.info;
    } else if (h.info <= 27) {
      // Info 24 to 27 means 1, 2, 4 or 8 argument bytes, most significant first. For a
      // floating-point item these are its raw bits, so the head is the whole item.
      const std::size_t n = std::size_t{1} << (h.info - 24);
      if (left() < n) return eof();
      for (std::size_t i = 0; i < n; ++i) h.arg = (h.arg << 8) | in_[pos_++];
    } else if (h.info == 31) {
      // Integers and tags have no indefinite form. Major 7 passes because its info 31 is the
      // break, which the callers must look for.
      if (h.major == 0 || h.major == 1 || h.major == 6) return syntax(at, "indefinite length not allowed here");
      h.indefinite = true;
    } else {
      return syntax(at, "reserved additional information");
    }
    return h;
  }

  // The bytes of a string whose head was read; chunks of an indefinite one
  // joined. Text must be UTF-8 (each chunk on its own).
  Res<std::string> string_body(const Head& h) {
    std::string out;
    auto take = [&](std::uint64_t n) -> Status {
      // Compared in 64 bits before the cast, so a huge declared length is refused before a byte is
      // copied.
      if (n > left()) return eof();
      const std::size_t at = pos_;
      std::string_view chunk(reinterpret_cast<const char*>(in_.data() + pos_), static_cast<std::size_t>(n));
      // Byte strings are not checked here; read_value checks them once joined. A character split
      // between two chunks is therefore refused in a text string but accepted in a byte string
      // given for a text field.
      if (h.major == 3 && !codec::is_valid_utf8(chunk)) return syntax(at, "invalid UTF-8 in text string");
      out.append(chunk);
      pos_ += static_cast<std::size_t>(n);
      return {};
    };
    if (!h.indefinite) {
      if (auto st = take(h.arg); !st) return st.error();
      return out;
    }
    for (;;) {
      const std::size_t at = pos_;
      auto c = head();
      if (!c) return c.error();
      // The break must be tested first: its major is 7, so the next check would refuse it as a
      // wrong chunk.
      if (c->is_break()) return out;
      if (c->major != h.major || c->indefinite) return syntax(at, "invalid chunk in indefinite-length string");
      if (auto st = take(c->arg); !st) return st.error();
    }
  }

  // Skips one whole item at nesting level `depth`; refuses tags anywhere.
  Status skip(std::size_t depth) {
    const std::size_t at = pos_;
    auto h = head();
    if (!h) return h.error();
    switch (h->major) {
      case 0:
      case 1: return {};
      case 2:
      case 3: {
        // The content is read in full although it is thrown away, so invalid UTF-8 refuses the
        // record even in a field that no table names.
        auto s = string_body(*h);
        if (!s) return s.error();
        return {};
      }
      case 4:
      case 5: return skip_container(*h, depth);
      case 6: return semantic("invalid type: tagged item, CBOR tags are not accepted");
      default:
        // The loop of an indefinite container consumes its own break before calling skip, so a
        // break seen here stands where an item is due, such as after a map key.
        if (h->is_break()) return syntax(at, "unexpected break");
        return {};
    }
  }

  // Calls skip for each child one level deeper. The depth check bounds this mutual recursion, so
  // deep nesting ends in an error instead of using up the stack.
  Status skip_container(const Head& h, std::size_t depth) {
    if (depth > kMaxDepth) return Error{Kind::Depth, pos_, {}};
    const std::uint64_t per_item = h.major == 5 ? 2 : 1;
    if (h.indefinite) {
      for (;;) {
        if (pos_ >= in_.size()) return eof();
        if (in_[pos_] == 0xff) {
          ++pos_;
          return {};
        }
        for (std::uint64_t i = 0; i < per_item; ++i) {
          if (auto st = skip(depth + 1); !st) return st;
        }
      }
    }
    // Every item takes at least one byte.
    if (h.arg > left() / per_item) return eof();
    // The check above also keeps the product from wrapping: a map head claiming 2^63 pairs would
    // otherwise give h.arg * 2 = 0 and pass as empty.
    for (std::uint64_t i = 0; i < h.arg * per_item; ++i) {
      if (auto st = skip(depth + 1); !st) return st;
    }
    return {};
  }

  // The tag value: a definite text or byte string naming a variant.
  Res<std::size_t> read_tag() {
    auto h = head();
    if (!h) return h.error();
    if ((h->major != 2 && h->major != 3) || h->indefinite) {
      return semantic(fmt::format("invalid type: {}, expected a variant name", found(*h)));
    }
    // A tag that is cut off is reported as Eof even when it is also too long. The length limit
    // comes before string_body, so an oversized name is not copied.
    if (h->arg > left()) return eof();
    if (h->arg > kMaxTagLength) return semantic("unknown variant: name longer than 4096 bytes");
    auto s = string_body(*h);
    if (!s) return s.error();
    for (std::size_t i = 0; i < kTags.size(); ++i) {
      if (*s == kTags[i]) return i;
    }
    return semantic(fmt::format("unknown variant `{}`, expected one of `message`, `ack`, `edit_message`",
                                codec::clip_peer_text(*s)));
  }

  // Walks all entries before reading a field, so malformed CBOR anywhere in the map is reported
  // ahead of a field with a value of the wrong type or a missing field. The values are then read
  // in the order they were sent.
  MessageDecodeResult map_form(const Head& top) {
    std::vector<Entry> entries;
    std::optional<std::size_t> variant;
    auto entry = [&]() -> Status {
      auto k = head();
      if (!k) return k.error();
      if (k->major == 2 || k->major == 3) {
        auto name = string_body(*k);
        if (!name) return name.error();
        // The tag has no numeric key: key 0 means the first field of the table.
        if (*name == "type") {
          if (variant) return semantic("duplicate field `type`");
          auto tag = read_tag();
          if (!tag) return tag.error();
          variant = *tag;
          return {};
        }
        entries.push_back(Entry{true, std::move(*name), 0, pos_});
      } else if (k->major == 0) {
        entries.push_back(Entry{false, {}, k->arg, pos_});
      } else {
        return semantic(fmt::format("invalid type: {}, expected a field name", found(*k)));
      }
      // A value directly inside the record's map is at level 2.
      return skip(2);
    };
    if (top.indefinite) {
      for (;;) {
        if (pos_ >= in_.size()) return eof();
        if (in_[pos_] == 0xff) break;
        if (auto st = entry(); !st) return st.error();
      }
    } else {
      // An entry takes at least two bytes, one for the key and one for the value.
      if (top.arg > left() / 2) return eof();
      for (std::uint64_t i = 0; i < top.arg; ++i) {
        if (auto st = entry(); !st) return st.error();
      }
    }
    if (!variant) return semantic("missing field `type`");

    const auto specs = fields_of(*variant);
    std::vector<Value> values(specs.size());
    std::vector<bool> seen(specs.size(), false);
    for (const auto& e : entries) {
      std::optional<std::size_t> index;
      for (std::size_t i = 0; i < specs.size(); ++i) {
        // A name and a position lead to the same index, so the keys "message_id" and 0 in one map
        // count as a repeat.
        if (e.by_name ? e.name == specs[i].name : e.position == i) {
          index = i;
          break;
        }
      }
      if (!index) continue;
      if (seen[*index]) return semantic(fmt::format("duplicate field `{}`", specs[*index].name));
      seen[*index] = true;
      // Goes back to the value's head. The walk has already passed over this item whole, so it is
      // complete, well formed and free of tags.
      pos_ = e.value_at;
      auto v = read_value(specs[*index]);
      if (!v) return v.error();
      values[*index] = std::move(*v);
    }
    // A missing reply_to leaves std::monostate in its slot, which build turns into an empty
    // optional.
    for (std::size_t i = 0; i < specs.size(); ++i) {
      if (!seen[i] && specs[i].kind != FieldKind::OptText) {
        return semantic(fmt::format("missing field `{}`", specs[i].name));
      }
    }
    return build(*variant, values);
  }

  MessageDecodeResult array_form(const Head& top) {
    if (!top.indefinite && top.arg > left()) return eof();
    // An indefinite array with no bytes left does not count as empty; read_tag then reports Eof.
    const bool empty = top.indefinite ? (pos_ < in_.size() && in_[pos_] == 0xff) : top.arg == 0;
    if (empty) return semantic("invalid length 0, expected an array of the tag and the fields");
    auto tag = read_tag();
    if (!tag) return tag.error();
    const auto specs = fields_of(*tag);
    std::vector<std::size_t> offsets;
    if (top.indefinite) {
      for (;;) {
        if (pos_ >= in_.size()) return eof();
        if (in_[pos_] == 0xff) break;
        offsets.push_back(pos_);
        if (auto st = skip(2); !st) return st.error();
      }
    } else {
      // Starts at 1 because top.arg also counts the tag, which has been read.
      for (std::uint64_t i = 1; i < top.arg; ++i) {
        offsets.push_back(pos_);
        if (auto st = skip(2); !st) return st.error();
      }
    }
    // The count must match exactly, so an absent reply_to still has to be sent here as null or
    // undefined. Both numbers include the tag: an ack with five fields gives length 6, expected 7.
    if (offsets.size() != specs.size()) {
      return semantic(fmt::format("invalid length {}, expected {} elements", offsets.size() + 1, specs.size() + 1));
    }
    std::vector<Value> values(specs.size());
    for (std::size_t i = 0; i < specs.size(); ++i) {
      pos_ = offsets[i];
      auto v = read_value(specs[i]);
      if (!v) return v.error();
      values[i] = std::move(*v);
    }
    return build(*tag, values);
  }

  Res<Value> read_value(const FieldSpec& spec) {
    auto h = head();
    if (!h) return h.error();
    switch (spec.kind) {
      case FieldKind::OptText:
        // Absence is accepted for this kind alone; a null in a Text field fails the type check
        // below.
        if (h->is_absent()) return Value{std::optional<std::string>{}};
        [[fallthrough]];
      case FieldKind::Text: {
        if (h->major != 2 && h->major != 3) return invalid_type(*h, "a string", spec.name);
        auto s = string_body(*h);
        if (!s) return s.error();
        if (h->major == 2 && !codec::is_valid_utf8(*s)) {
          return semantic(fmt::format("invalid value: byte string, expected a valid UTF-8 string for field `{}`",
                                      spec.name));
        }
        // The limit counts bytes, not characters, after chunks are joined.
        if ((spec.name == "message_id" || spec.name == "reply_to") && s->size() > kMaxRecordIdBytes) {
          return semantic(fmt::format("invalid length {}, expected at most {} bytes for field `{}`", s->size(),
                                      kMaxRecordIdBytes, spec.name));
        }
        if (spec.kind == FieldKind::OptText) return Value{std::optional<std::string>(std::move(*s))};
        return Value{std::move(*s)};
      }
      case FieldKind::Unsigned:
        if (h->major == 0) return Value{h->arg};
        if (h->major == 1) {
          return semantic(fmt::format("invalid value: integer `{}`, expected u64 for field `{}`",
                                      negative_text(h->arg), spec.name));
        }
        return invalid_type(*h, "u64", spec.name);
      case FieldKind::Signed: {
        constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if ((h->major == 0 || h->major == 1) && h->arg > kMax) {
          return semantic(fmt::format("invalid value: {}, expected i64 for field `{}`", found(*h), spec.name));
        }
        if (h->major == 0) return Value{static_cast<std::int64_t>(h->arg)};
        // With arg at most 2^63 - 1 this cannot overflow: the largest arg gives exactly -2^63, the
        // smallest int64.
        if (h->major == 1) return Value{-1 - static_cast<std::int64_t>(h->arg)};
        return invalid_type(*h, "i64", spec.name);
      }
      case FieldKind::Bytes: return read_bytes(*h, spec.name);
      case FieldKind::Status: {
        // Unlike the other text values, a status is not taken as a byte string.
        if (h->major != 3) return invalid_type(*h, "`delivered` or `read`", spec.name);
        auto s = string_body(*h);
        if (!s) return s.error();
        if (auto st = ack_status_from_text(*s)) return Value{*st};
        return semantic(fmt::format("unknown variant `{}`, expected `delivered` or `read`", codec::clip_peer_text(*s)));
      }
    }
    // Each case above returns, so only a value outside the enum's names gets here.
    return semantic("unreachable");
  }

  Res<Value> read_bytes(const Head& h, std::string_view field) {
    if (h.major != 4) return invalid_type(h, "an array of bytes", field);
    MessageBytes out;
    auto element = [&]() -> Status {
      auto e = head();
      if (!e) return e.error();
      // Each element is an item of its own: 5 is the single byte 0x05, while 200 arrives as 0x18
      // 0xc8.
      if (e->major == 0 && e->arg <= 255) {
        out.push_back(static_cast<std::uint8_t>(e->arg));
        return {};
      }
      if (e->major == 0 || e->major == 1) {
        return semantic(fmt::format("invalid value: {}, expected u8 for field `{}`", found(*e), field));
      }
      return invalid_type(*e, "u8", field);
    };
    if (h.indefinite) {
      for (;;) {
        if (pos_ >= in_.size()) return eof();
        if (in_[pos_] == 0xff) break;
        if (auto st = element(); !st) return st.error();
      }
    } else {
      // An element takes at least one byte, so the remaining input bounds the reserve below.
      if (h.arg > left()) return eof();
      out.reserve(static_cast<std::size_t>(h.arg));
      for (std::uint64_t i = 0; i < h.arg; ++i) {
        if (auto st = element(); !st) return st.error();
      }
    }
    return Value{std::move(out)};
  }

  // Moves the strings and byte arrays out of v, which is spent afterwards. The indexes follow the
  // field tables, and std::get throws std::bad_variant_access if a field's kind and the getter
  // used here disagree. Callers must have filled each slot except that of reply_to.
  static MessagingMessage build(std::size_t variant, std::vector<Value>& v) {
    auto text = [&](std::size_t i) { return std::move(std::get<std::string>(v[i])); };
    auto bytes = [&](std::size_t i) { return std::move(std::get<MessageBytes>(v[i])); };
    auto u64 = [&](std::size_t i) { return std::get<std::uint64_t>(v[i]); };
    auto i64 = [&](std::size_t i) { return std::get<std::int64_t>(v[i]); };
    switch (variant) {
      case 0: {
        std::optional<std::string> reply_to;
        if (auto* r = std::get_if<std::optional<std::string>>(&v[6])) reply_to = std::move(*r);
        return DirectMessage{text(0), text(1), text(2), text(3), bytes(4), text(5),
                             std::move(reply_to), u64(7), u64(8), i64(9), bytes(10)};
      }
      case 1: return MessageAck{text(0), text(1), text(2), std::get<AckStatus>(v[3]), i64(4), bytes(5)};
      default: return EditMessage{text(0), bytes(1), u64(2), i64(3)};
    }
  }

  // A view of the caller's bytes; the message returned owns its strings and arrays and does not
  // point into it.
  std::span<const std::uint8_t> in_;
  // The next byte to read. It stays at or below in_.size(), which left() needs so as not to wrap.
  std::size_t pos_ = 0;
};

}  // namespace

MessageDecodeResult decode_messaging_message(std::span<const std::uint8_t> payload) {
  return Decoder(payload).run();
}

}  // namespace ostrel::records

/*
 * Checks decoding in two stages: bytes become a tree of values, and converters then turn tree
 * nodes into integers, texts, byte vectors, cursors or whole records. The first stage is judged by
 * its error kind, the second by its exact message. Tagged messages add a step between them: the
 * variant tag is split off, and the remaining body goes to the record reader with a table of field
 * setters. The local `decode` chains all of these for a two-variant request, and small entry
 * builders assemble its input maps in the order a test wants.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "src/codec/cbor_value_reader.h"
#include "src/codec/cbor_writer.h"
#include "tests/crypto/test_bytes.h"

namespace ostrel::codec {
namespace {

using testing::hex;
using testing::hex_of;
using Kind = CborValue::Kind;

// Gives kinds a readable name for comparison with the case tables. With no default label,
// compilers that check enum switches can warn about a new kind; "?" covers a value outside the
// listed ones.
std::string kind_name(CborErrorKind k) {
  switch (k) {
    case CborErrorKind::other: return "other";
    case CborErrorKind::unexpected_eof: return "eof";
    case CborErrorKind::unsupported: return "unsupported";
    case CborErrorKind::invalid_data: return "invalid";
  }
  return "?";
}

// Builds `depth` containers around a single 00. An indefinite array needs a closing ff per level,
// hence two 'f' characters each: nested("9f", 2) is 9f9f00ffff. With "a1 00" each level is a map
// whose key 0 holds the next level.
std::string nested(std::string_view open, int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += open;
  out += "00";
  if (open == "9f") out += std::string(2 * static_cast<std::size_t>(depth), 'f');
  return out;
}

TEST(CborValueTree, cbor_level_rules_give_their_error_kinds) {
  // Malformed or out-of-range input is "invalid", well-formed items this tree does not model are
  // "unsupported", and input that stops early is "eof". 3b with 2^63 - 1 stands for -2^63 and
  // passes; one more would leave the signed 64-bit range. Tags, half floats and a lone ff are
  // unsupported. Containers may nest 127 deep, while 128 is refused for definite arrays and maps
  // alike.
  struct Case {
    std::string hex;
    const char* outcome;  // "ok" or the error kind
  } cases[] = {
      {"", "eof"},
      {"0a", "ok"},
      {"1b000000000000000a", "ok"},  // eight-byte head, value 10
      {"0a ff ff", "ok"},            // bytes after the item ignored
      {"1c", "invalid"},
      {"1f", "invalid"},  // indefinite integer
      {"3f", "invalid"},
      {"5d", "invalid"},
      {"3b7fffffffffffffff", "ok"},  // -2^63
      {"3b8000000000000000", "invalid"},
      {"62c328", "invalid"},  // text of invalid UTF-8
      {"42c328", "ok"},       // the same bytes as a byte string
      {"7f6161626263ff", "ok"},
      {"7f6161", "eof"},
      {"7f4161ff", "invalid"},  // byte chunk inside a text
      {"f93c00", "unsupported"},
      {"f0", "unsupported"},
      {"f820", "unsupported"},
      {"fc", "unsupported"},
      {"ff", "unsupported"},
      {"c24101", "unsupported"},  // bignum
      {"c11a00000001", "unsupported"},
      {"d82000", "unsupported"},
      {"8201", "eof"},
      {"a161", "eof"},
      {"fa3fc0", "eof"},
      {"9bffffffffffffffff", "eof"},  // announced length never reserved
      {"bbffffffffffffffff", "eof"},
      {"5bffffffffffffffff", "eof"},
      {"a2 6161 01 6161 02", "ok"},  // repeated keys kept
      {nested("81", 127), "ok"},
      {nested("81", 128), "invalid"},
      {nested("9f", 127), "ok"},
      {nested("a1 00", 128), "invalid"},
      {"830102", "eof"},  // arrays of small integers cut short
      {"9f0102", "eof"},
      {"820118", "eof"},
      {"82011c", "invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const auto bytes = hex(c.hex);
    auto tree = read_cbor_value_tree(bytes);
    // Wrapped in a string_view so that the characters are compared; `==` on two const char* would
    // compare addresses.
    if (std::string_view(c.outcome) == "ok") {
      EXPECT_TRUE(tree.has_value()) << (tree ? "" : tree.error().message);
    } else {
      ASSERT_FALSE(tree.has_value());
      EXPECT_EQ(kind_name(tree.error().kind), c.outcome) << tree.error().message;
    }
  }
}

TEST(CborValueTree, values_keep_their_kind_and_content) {
  // Entries are addressed by position in encoded order. 38 ff is -1 - 255 = -256, and the chunks
  // "a" and "ab" of the indefinite text join into "aab".
  const auto bytes = hex("a5 6161 1b000000000000000a 6162 38ff 6163 fa3fc00000 6164 7f6161626162ff 6165 9f f4 f6 f7 ff");
  auto tree = read_cbor_value_tree(bytes);
  ASSERT_TRUE(tree.has_value());
  const CborValue& m = tree->root;
  ASSERT_EQ(m.kind, Kind::map);
  ASSERT_EQ(m.map_size(), 5u);
  EXPECT_EQ(m.value(0).unsigned_int, 10u);
  EXPECT_EQ(m.value(1).negative_int, -256);
  // The encoded width survives in the kind, while the number itself is read from `floating`.
  EXPECT_EQ(m.value(2).kind, Kind::float32);
  EXPECT_EQ(m.value(2).floating, 1.5);
  EXPECT_EQ(m.value(3).string, "aab");
  ASSERT_EQ(m.value(4).items.size(), 3u);
  EXPECT_EQ(m.value(4).items[0].kind, Kind::boolean);
  // Null (f6) and undefined (f7) both end up as absent, so later code cannot tell them apart.
  EXPECT_EQ(m.value(4).items[1].kind, Kind::absent);
  EXPECT_EQ(m.value(4).items[2].kind, Kind::absent);
}

TEST(CborValueTree, found_values_are_described) {
  struct Case {
    const char* hex;
    const char* text;
  } cases[] = {
      {"f5", "boolean `true`"},
      {"05", "integer `5`"},
      {"20", "integer `-1`"},
      {"1bffffffffffffffff", "integer `18446744073709551615`"},
      {"fb4000000000000000", "floating point `2.0`"},
      {"fa3fc00000", "floating point `1.5`"},
      {"fb7ff0000000000000", "floating point `inf`"},
      {"66 61 22 5c 0a 01 62", "string \"a\\\"\\\\\\n\\u{1}b\""},
      {"4100", "byte array"},
      {"f6", "Option value"},
      {"80", "sequence"},
      {"a0", "map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const auto bytes = hex(c.hex);
    auto tree = read_cbor_value_tree(bytes);
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(describe_cbor_value(tree->root), c.text);
  }
}

// Joins the descriptions with ", " and gives an empty string for an empty array, which is what the
// "80" case expects.
std::string describe_elements(const CborValue& v) {
  std::string out;
  for (const auto& e : v.items) out += (out.empty() ? "" : ", ") + describe_cbor_value(e);
  return out;
}

TEST(CborValueTree, arrays_of_small_integers_read_like_any_array) {
  // Element heads may be wider than needed: 19 00 fe reads as 254 and is accepted as a byte,
  // whereas decode_cbor_record refuses 19 00 05. For a bad element, an integer outside 0 to 255 is
  // an invalid value and anything else an invalid type.
  struct Case {
    const char* hex;
    const char* elements;
    const char* as_bytes;  // cbor_as_byte_vector: hex, or its error
  } cases[] = {
      {"83 00 17 18ff", "integer `0`, integer `23`, integer `255`", "0017ff"},
      {"83 1900fe 1a000000fd 1b00000000000000fc", "integer `254`, integer `253`, integer `252`", "fefdfc"},
      {"9f 01 02 ff", "integer `1`, integer `2`", "0102"},
      {"82 01 190100", "integer `1`, integer `256`", "invalid value: integer `256`, expected u8"},
      {"83 01 02 20", "integer `1`, integer `2`, integer `-1`", "invalid value: integer `-1`, expected u8"},
      {"82 01 6161", "integer `1`, string \"a\"", "invalid type: string \"a\", expected u8"},
      {"82 01 8102", "integer `1`, sequence", "invalid type: sequence, expected u8"},
      {"80", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const auto bytes = hex(c.hex);
    auto tree = read_cbor_value_tree(bytes);
    ASSERT_TRUE(tree.has_value()) << tree.error().message;
    ASSERT_EQ(tree->root.kind, Kind::array);
    EXPECT_EQ(describe_elements(tree->root), c.elements);
    auto as_bytes = cbor_as_byte_vector(tree->root);
    // Success and failure share one column: the bytes as hex, or else the error message.
    EXPECT_EQ(as_bytes ? hex_of(*as_bytes) : as_bytes.error().message, c.as_bytes);
  }
}

TEST(CborValueTree, records_and_envelopes_read_from_arrays_of_small_integers) {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  // The returned setter refers to the caller's variable, which must outlive the field table. If
  // the conversion fails, the variable keeps its old value.
  auto u64_into = [](std::uint64_t& out) {
    return [&out](const CborValue& v) -> CborDecodeStatus {
      auto r = cbor_as_u64(v);
      if (!r) return r.error();
      out = *r;
      return {};
    };
  };
  // An array can stand for a record, its elements matched to fields by position: 05 goes to "a"
  // and 18 c8, which is 200, to "b".
  const auto pair = hex("82 05 18c8");
  auto tree = read_cbor_value_tree(pair);
  ASSERT_TRUE(tree.has_value());
  CborRecordField fields[] = {{"a", false, u64_into(first)}, {"b", false, u64_into(second)}};
  ASSERT_TRUE(read_cbor_value_record(tree->root, {"struct P", "struct P with 2 elements"}, fields));
  EXPECT_EQ(first, 5u);
  EXPECT_EQ(second, 200u);
  auto texts = cbor_as_text_list(tree->root);
  ASSERT_FALSE(texts.has_value());
  EXPECT_EQ(texts.error().message, "invalid type: integer `5`, expected a string");

  constexpr std::string_view variants[] = {"a"};
  // In the array form the first element is the variant tag, so the 5 is reported as a bad
  // identifier. The root is moved from here, which is why this check comes last.
  auto tagged = split_cbor_tagged(std::move(tree->root), "internally tagged enum E", variants);
  ASSERT_FALSE(tagged.has_value());
  EXPECT_EQ(tagged.error().message, "invalid type: integer `5`, expected variant identifier");
}

// Many nested containers spread over several storage blocks; the values stay
// right after the tree, and the tagged body taken from it, are moved.
TEST(CborValueTree, large_trees_keep_their_values_when_moved) {
  constexpr std::uint64_t kEntries = 5000;
  std::vector<std::uint8_t> bytes;
  CborWriter w(bytes);
  w.map(2);
  w.key("type"), w.text("page");
  // The rows' count goes out before them, so the loop below has to write exactly kEntries maps.
  w.key("rows"), w.array(kEntries);
  for (std::uint64_t i = 0; i < kEntries; ++i) {
    w.map(2);
    w.key("id"), w.uint(1000 + i);
    // The first and last values cycle with different lengths, which makes a mixed-up row visible:
    // row 300 has id 1300 and sig {44, 7, 100}.
    w.key("sig"), w.array(3), w.uint(i % 256), w.uint(7), w.uint(i % 200);
  }
  auto read = read_cbor_value_tree(bytes);
  ASSERT_TRUE(read.has_value());
  CborTree tree = std::move(*read);
  constexpr std::string_view variants[] = {"page"};
  auto split = split_cbor_tagged(std::move(tree.root), "internally tagged enum Page", variants);
  ASSERT_TRUE(split.has_value());
  CborTaggedBody body = std::move(*split);
  // The outer map had two entries; the split took "type" out, leaving "rows" at position 0.
  ASSERT_EQ(body.body.map_size(), 1u);
  EXPECT_EQ(body.body.key(0).string, "rows");
  const CborValue rows = body.body.value(0);
  ASSERT_EQ(rows.items.size(), kEntries);
  std::uint64_t i = 0;
  for (const auto& row : rows.items) {
    ASSERT_EQ(row.map_size(), 2u);
    ASSERT_EQ(row.value(0).unsigned_int, 1000 + i);
    auto sig = cbor_as_byte_vector(row.value(1));
    ASSERT_TRUE(sig.has_value());
    ASSERT_EQ(*sig, (std::vector<std::uint8_t>{static_cast<std::uint8_t>(i % 256), 7,
                                               static_cast<std::uint8_t>(i % 200)}));
    ++i;
  }
}

// Reads the single value of `value_hex` with `reader`; "" on success, else the error text.
template <class F>
std::string field_outcome(const std::string& value_hex, F reader) {
  const auto bytes = hex(value_hex);
  auto tree = read_cbor_value_tree(bytes);
  // No expected text in the tables below starts with "cbor: ", so a case whose hex does not parse
  // fails instead of passing for a conversion error.
  if (!tree) return "cbor: " + tree.error().message;
  auto r = reader(tree->root);
  if (!r) {
    // Conversion failures must carry the kind `other`. It has to be EXPECT, since ASSERT returns
    // without a value and cannot be used in a function that returns a string.
    EXPECT_EQ(r.error().kind, CborErrorKind::other);
    return r.error().message;
  }
  return "";
}

TEST(CborFieldValues, strict_types_and_ranges) {
  using Reader = std::function<std::string(const std::string&)>;
  // The converters return different types; wrapping them with field_outcome gives all of them the
  // shape hex in, error text out, so one table can hold them.
  auto u32 = [](const std::string& h) { return field_outcome(h, cbor_as_u32); };
  auto u64 = [](const std::string& h) { return field_outcome(h, cbor_as_u64); };
  auto i64 = [](const std::string& h) { return field_outcome(h, cbor_as_i64); };
  auto text = [](const std::string& h) { return field_outcome(h, cbor_as_text); };
  auto opt = [](const std::string& h) { return field_outcome(h, cbor_as_optional_text); };
  auto boolean = [](const std::string& h) { return field_outcome(h, cbor_as_bool); };
  auto bytes = [](const std::string& h) { return field_outcome(h, cbor_as_byte_vector); };
  auto list = [](const std::string& h) { return field_outcome(h, cbor_as_text_list); };
  auto cursor = [](const std::string& h) { return field_outcome(h, cbor_as_cursor); };
  // Integers are checked against the target's range and not converted from other kinds: 1.5 is no
  // integer and 1 is no boolean. A byte string passes as text if it is valid UTF-8, also inside a
  // list (42 00 62), but it does not pass as a byte vector, which has to be an array.
  struct Case {
    const char* name;
    Reader read;
    std::string hex;
    std::string error;  // empty: decodes
  } cases[] = {
      {"u32 max", u32, "1affffffff", ""},
      {"u32 1e6", u32, "1a000f4240", ""},
      {"u32 2^32", u32, "1b0000000100000000", "invalid value: integer `4294967296`, expected u32"},
      {"u32 -1", u32, "20", "invalid value: integer `-1`, expected u32"},
      {"u32 bool", u32, "f5", "invalid type: boolean `true`, expected u32"},
      {"u32 float", u32, "fa3fc00000", "invalid type: floating point `1.5`, expected u32"},
      {"u64 max", u64, "1bffffffffffffffff", ""},
      {"u64 -1", u64, "20", "invalid value: integer `-1`, expected u64"},
      {"i64 -5", i64, "24", ""},
      {"i64 2^63", i64, "1b8000000000000000", "invalid value: integer `9223372036854775808`, expected i64"},
      {"i64 1.5", i64, "fb3ff8000000000000", "invalid type: floating point `1.5`, expected i64"},
      {"text bytes utf8", text, "43616263", ""},
      {"text bytes invalid", text, "42c328", "invalid value: byte array, expected a string"},
      {"text int", text, "05", "invalid type: integer `5`, expected a string"},
      {"text null", text, "f6", "invalid type: Option value, expected a string"},
      {"optional null", opt, "f7", ""},
      {"optional int", opt, "05", "invalid type: integer `5`, expected a string"},
      {"bool 1", boolean, "01", "invalid type: integer `1`, expected a boolean"},
      {"bool false", boolean, "f4", ""},
      {"bytes empty", bytes, "80", ""},
      {"bytes 255", bytes, "8218ff00", ""},
      {"bytes 256", bytes, "81190100", "invalid value: integer `256`, expected u8"},
      {"bytes -1", bytes, "8120", "invalid value: integer `-1`, expected u8"},
      {"bytes text element", bytes, "816161", "invalid type: string \"a\", expected u8"},
      {"bytes byte string", bytes, "420102", "invalid type: byte array, expected a sequence"},
      {"list of text", list, "826161420062", ""},
      {"list element int", list, "8105", "invalid type: integer `5`, expected a string"},
      {"list map", list, "a0", "invalid type: map, expected a sequence"},
      {"cursor empty", cursor, "a0", ""},
      {"cursor key int", cursor, "a10501", "invalid type: integer `5`, expected a string"},
      {"cursor value -1", cursor, "a1616120", "invalid value: integer `-1`, expected u64"},
      {"cursor array", cursor, "80", "invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read(c.hex), c.error);
  }
}

// The tree keeps both entries and the later one overwrites the earlier, giving 7.
// CborReader::read_text_u64_map refuses such a map instead.
TEST(CborFieldValues, repeated_cursor_key_keeps_the_last_value) {
  const auto bytes = hex("a2 6161 03 6161 07");
  auto tree = read_cbor_value_tree(bytes);
  ASSERT_TRUE(tree.has_value());
  auto cursor = cbor_as_cursor(tree->root);
  ASSERT_TRUE(cursor.has_value());
  EXPECT_EQ(*cursor, (std::map<std::string, std::uint64_t>{{"a", 7}}));
}

// A two-variant request shaped like a post fetch, to drive the envelope and record rules.
struct Fetch {
  std::string post_id;
  bool include_media = false;
  std::string requester;
  std::int64_t timestamp = 0;
  std::vector<std::uint8_t> signature;
};
// The variant with a single optional field, used to compare a missing entry, a null entry and a
// short array.
struct Note {
  std::optional<std::string> text;
};

// A name's position is the index that split_cbor_tagged returns, and `decode` takes 0 for "fetch".
// Reordering the names would send bodies to the wrong table and also change the "expected `fetch`
// or `note`" text.
constexpr std::string_view kVariants[] = {"fetch", "note"};

// "" with the fetch filled, or the error text.
std::string decode(const std::vector<std::uint8_t>& bytes, Fetch& f, Note& n) {
  auto tree = read_cbor_value_tree(bytes);
  if (!tree) return "cbor: " + tree.error().message;
  auto tagged = split_cbor_tagged(std::move(tree->root), "internally tagged enum Request", kVariants);
  if (!tagged) return tagged.error().message;
  // Pairs a target with a converter. The target is held by reference and the converter by copy,
  // and the target is assigned after a successful conversion, so a failing field leaves it as it
  // was.
  auto set = [](auto& out, auto reader) {
    return [&out, reader](const CborValue& v) -> CborDecodeStatus {
      auto r = reader(v);
      if (!r) return r.error();
      out = std::move(*r);
      return {};
    };
  };
  CborDecodeStatus st;
  if (tagged->variant == 0) {
    // The order is part of the format: array elements and integer keys 0 to 4 refer to these
    // positions, and when several fields are missing the first one in this table is named.
    CborRecordField fields[] = {
        {"post_id", false, set(f.post_id, cbor_as_text)},
        {"include_media", false, set(f.include_media, cbor_as_bool)},
        {"requester_peer_id", false, set(f.requester, cbor_as_text)},
        {"timestamp", false, set(f.timestamp, cbor_as_i64)},
        {"signature", false, set(f.signature, cbor_as_byte_vector)},
    };
    st = read_cbor_value_record(tagged->body, {"struct variant Request::Fetch", "struct variant Request::Fetch with 5 elements"},
                          fields);
  } else {
    // The `true` lets the entry be absent from a map. An array still has to have the element: the
    // one holding just the tag fails with "invalid length 0".
    CborRecordField fields[] = {{"text", true, set(n.text, cbor_as_optional_text)}};
    st = read_cbor_value_record(tagged->body, {"struct variant Request::Note", "struct variant Request::Note with 1 element"},
                          fields);
  }
  return st ? "" : st.error().message;
}

using Entry = std::function<void(CborWriter&)>;

Entry kv(std::string_view key, std::function<void(CborWriter&)> value) {
  // The key is kept as a view, so its characters must outlive the entry; the callers pass string
  // literals. The comma operator guarantees that the key is written before the value.
  return [key, value](CborWriter& w) { w.key(key), value(w); };
}

// The announced count is the number of entries, so an entry must write exactly one key and one
// value. Nothing removes repeats or sorts, which lets tests build duplicate tags and any order.
std::vector<std::uint8_t> map_of(const std::vector<Entry>& entries) {
  std::vector<std::uint8_t> out;
  CborWriter w(out);
  w.map(entries.size());
  for (const auto& e : entries) e(w);
  return out;
}

const std::vector<std::uint8_t> kSig = {1, 2, 3};
// These builders hold the values that the layout test checks for: "p1", true, "peer", -5 and {1,
// 2, 3}. Its hand-written hex repeats them, with -5 as 24, so both have to change together.
Entry type_fetch() { return kv("type", [](CborWriter& w) { w.text("fetch"); }); }
Entry post_id() { return kv("post_id", [](CborWriter& w) { w.text("p1"); }); }
Entry media() { return kv("include_media", [](CborWriter& w) { w.boolean(true); }); }
Entry requester() { return kv("requester_peer_id", [](CborWriter& w) { w.text("peer"); }); }
Entry timestamp() { return kv("timestamp", [](CborWriter& w) { w.int64(-5); }); }
Entry signature() { return kv("signature", [](CborWriter& w) { w.byte_array(kSig); }); }

TEST(CborTaggedRecord, layouts_that_decode_alike) {
  // With positional keys, 00 to 04 stand for the five fields and the unknown 09 is dropped like an
  // unknown name. The array form has six elements, the tag and then the fields in table order. In
  // the last case the keys "type" and "post_id" are byte strings (44 and 47) and still match.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"map, tag first", map_of({type_fetch(), post_id(), media(), requester(), timestamp(), signature()})},
      {"map, tag last", map_of({signature(), timestamp(), requester(), media(), post_id(), type_fetch()})},
      {"extra entries dropped",
       map_of({type_fetch(), post_id(), kv("extra", [](CborWriter& w) { w.array(2), w.uint(1), w.map(0); }), media(),
               requester(), timestamp(), signature(), kv("extra", [](CborWriter& w) { w.null(); })})},
      {"positional keys", hex("a7 6474797065 656665746368 00 627031 01 f5 02 6470656572 03 24 04 83010203 09 f6")},
      {"array form", hex("86 656665746368 627031 f5 6470656572 24 83010203")},
      {"byte string tag and key", hex("a6 4474797065 656665746368 47706f73745f6964 627031 01 f5 02 6470656572 03 24 "
                                      "04 83010203")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh targets per case, so a field that was not filled cannot pass with a value left from
    // the case before.
    Fetch f;
    Note n;
    ASSERT_EQ(decode(c.bytes, f, n), "");
    EXPECT_EQ(f.post_id, "p1");
    EXPECT_TRUE(f.include_media);
    EXPECT_EQ(f.requester, "peer");
    EXPECT_EQ(f.timestamp, -5);
    EXPECT_EQ(f.signature, kSig);
  }
}

TEST(CborTaggedRecord, envelope_and_body_errors) {
  // Lengths in array errors leave out the tag: seven elements are reported as length 6. A body's
  // entries are handled in input order, so in "first failing entry wins" the bad timestamp is
  // named before the bad include_media, although the table lists them the other way round. Missing
  // fields follow table order: without post_id and signature, post_id is named. A repeated field
  // is reported even while others are missing.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string error;
  } cases[] = {
      {"two tags", map_of({type_fetch(), post_id(), type_fetch()}), "duplicate field `type`"},
      {"no tag", map_of({post_id()}), "missing field `type`"},
      {"empty map", hex("a0"), "missing field `type`"},
      {"empty array", hex("80"), "missing field `type`"},
      {"capitalised tag", map_of({kv("type", [](CborWriter& w) { w.text("Fetch"); })}),
       "unknown variant `Fetch`, expected `fetch` or `note`"},
      {"tag not text", map_of({kv("type", [](CborWriter& w) { w.uint(1); })}),
       "invalid type: integer `1`, expected variant identifier"},
      {"integer message", hex("05"), "invalid type: integer `5`, expected internally tagged enum Request"},
      {"array, one too many", hex("87 656665746368 627031 f5 6470656572 24 80 00"),
       "invalid length 6, expected 5 elements in sequence"},
      {"array, too short", hex("83 656665746368 627031 f5"),
       "invalid length 2, expected struct variant Request::Fetch with 5 elements"},
      {"array note, too short", hex("81 646e6f7465"), "invalid length 0, expected struct variant Request::Note with 1 element"},
      {"array note, too long", hex("83 646e6f7465 f6 f6"), "invalid length 2, expected 1 element in sequence"},
      {"field twice", map_of({type_fetch(), post_id(), post_id()}), "duplicate field `post_id`"},
      {"no signature", map_of({type_fetch(), post_id(), media(), requester(), timestamp()}),
       "missing field `signature`"},
      {"first missing in field order", map_of({type_fetch(), media(), requester(), timestamp()}),
       "missing field `post_id`"},
      {"negative key", hex("a2 6474797065 656665746368 20 00"),
       "invalid type: integer `-1`, expected field identifier"},
      {"first failing entry wins",
       hex("a3 6474797065 656665746368 6974696d657374616d70 fb3ff8000000000000 6d696e636c7564655f6d65646961 01"),
       "invalid type: floating point `1.5`, expected i64"},
      {"note text int", map_of({kv("type", [](CborWriter& w) { w.text("note"); }), kv("text", [](CborWriter& w) {
                                  w.uint(5);
                                })}),
       "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fetch f;
    Note n;
    EXPECT_EQ(decode(c.bytes, f, n), c.error);
  }
}

TEST(CborTaggedRecord, optional_field_missing_or_null_is_absent) {
  // The braced list keeps both vectors alive for the whole loop. The first input has no "text"
  // entry at all, the second has one holding null.
  for (const auto& bytes : {map_of({kv("type", [](CborWriter& w) { w.text("note"); })}),
                            map_of({kv("type", [](CborWriter& w) { w.text("note"); }),
                                    kv("text", [](CborWriter& w) { w.null(); })})}) {
    Fetch f;
    Note n;
    ASSERT_EQ(decode(bytes, f, n), "");
    EXPECT_FALSE(n.text.has_value());
  }
}

}  // namespace
}  // namespace ostrel::codec

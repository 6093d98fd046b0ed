/*
 * Pins the CBOR encoder and the record decoder to literal hex and literal error texts. Encoding
 * tests run a callback over a fresh writer and compare the hex of what it appended. Decoding tests
 * pass spaced hex, or bytes produced by the writer, through a field table that fills a small
 * record, then compare the record or the whole error message. The two halves meet in the
 * round-trip tests, where writer output is both skipped and read back. A change of wording in an
 * error therefore fails here just as a change of bytes does.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/codec/cbor_reader.h"
#include "src/codec/cbor_writer.h"
#include "tests/crypto/test_bytes.h"

namespace ostrel::codec {
namespace {

using testing::hex;
using testing::hex_of;

// The callback writes into a vector local to this call, so the returned hex holds that callback's
// bytes alone. Expected strings for it must be lowercase and without spaces.
template <class F>
std::string written(F&& f) {
  std::vector<std::uint8_t> out;
  CborWriter w(out);
  f(w);
  return hex_of(out);
}

TEST(CborWriter, heads_take_their_shortest_form) {
  // The values sit on both sides of a width change: 23 still fits in the head byte, 24 needs 0x18
  // and one more byte, 256 needs two, 65536 four and 4294967296 eight.
  struct Case {
    std::uint64_t value;
    const char* hex;
  } unsigned_cases[] = {{0, "00"},         {23, "17"},       {24, "1818"},           {255, "18ff"},
                        {256, "190100"},   {65535, "19ffff"}, {65536, "1a00010000"}, {4294967296, "1b0000000100000000"}};
  for (const auto& c : unsigned_cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(written([&](CborWriter& w) { w.uint(c.value); }), c.hex);
  }
  // A negative n is stored as -1 - n under the 0x20 type bits: -24 becomes 23 and gives 37, -25
  // becomes 24 and gives 38 18. INT64_MIN becomes 2^63 - 1, so it still fits in eight bytes.
  struct SCase {
    std::int64_t value;
    const char* hex;
  } signed_cases[] = {{-1, "20"}, {-24, "37"}, {-25, "3818"}, {-257, "390100"}, {5, "05"},
                      {INT64_MIN, "3b7fffffffffffffff"}};
  for (const auto& c : signed_cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(written([&](CborWriter& w) { w.int64(c.value); }), c.hex);
  }
}

TEST(CborWriter, bytes_are_arrays_of_small_integers_and_empties_are_one_byte) {
  // 84 announces four elements; 0x00 and 0x17 (23) stay one byte, while 0x18 (24) and 0xff take
  // the prefix 0x18 and become 18 18 and 18 ff.
  EXPECT_EQ(written([](CborWriter& w) { w.byte_array(hex("001718ff")); }), "840017181818ff");
  EXPECT_EQ(written([](CborWriter& w) { w.byte_array({}); }), "80");
  EXPECT_EQ(written([](CborWriter& w) { w.text_list({}); }), "80");
  EXPECT_EQ(written([](CborWriter& w) { w.text_u64_map(std::map<std::string, std::uint64_t>{}); }), "a0");
  EXPECT_EQ(written([](CborWriter& w) { w.text(""); }), "60");
  // The head counts UTF-8 bytes: "é" is two bytes.
  EXPECT_EQ(written([](CborWriter& w) { w.text("\xc3\xa9"); }), "62c3a9");
}

TEST(CborWriter, text_maps_are_sorted_bytewise_whatever_the_container) {
  // Byte order puts "B" (0x42) before "a" (0x61) and "ab" before "b". A length-first order would
  // place "ab" last, so this set tells the two apart.
  const std::unordered_map<std::string, std::uint64_t> unordered{{"b", 2}, {"a", 1}, {"B", 3}, {"ab", 4}};
  const std::map<std::string, std::uint64_t> ordered(unordered.begin(), unordered.end());
  const std::string want = "a4" "614203" "616101" "62616204" "616202";
  EXPECT_EQ(written([&](CborWriter& w) { w.text_u64_map(unordered); }), want);
  EXPECT_EQ(written([&](CborWriter& w) { w.text_u64_map(ordered); }), want);
}

TEST(CborWriter, json_values_use_integers_shortest_floats_and_sorted_keys) {
  // A float takes the narrowest width that holds it exactly: 1.5 fits a half, 100000.5 is beyond
  // the half range but exact as a single, and 0.1 needs the full double.
  struct Case {
    const char* json;
    const char* hex;
  } cases[] = {
      {"null", "f6"},
      {"[true,false]", "82f5f4"},
      {"-3", "22"},
      {"1.5", "f93e00"},
      {"100000.5", "fa47c35040"},
      {"0.1", "fb3fb999999999999a"},
      {R"({"b":1,"a":{"z":"x"}})", "a26161a1617a61786162" "01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(written([&](CborWriter& w) { w.json(nlohmann::json::parse(c.json)); }), c.hex);
  }
}

// ---- reading ----

struct Rec {
  std::string name;
  std::int64_t n = 0;
  std::vector<std::uint8_t> bytes;
  // May be left out of the input: the unknown-key test omits it and still decodes, whereas
  // omitting `bytes` is refused. Null and undefined also leave it empty.
  std::optional<std::string> note;
};

// The table ties key names to members of `r`, so results arrive in `r` and the return value
// carries success or the error alone.
CborStatus decode(const std::vector<std::uint8_t>& in, Rec& r) {
  CborField fields[] = {cbor_field("name", r.name), cbor_field("n", r.n), cbor_field("bytes", r.bytes),
                        cbor_field("note", r.note)};
  return decode_cbor_record(in, fields);
}

TEST(CborReader, reads_definite_and_indefinite_maps_and_chunked_texts) {
  // {"name": "ab", "n": -2, "bytes": [1, 0x18 0x05], "note": null} then trailing bytes
  const auto definite = hex("a4 646e616d65 626162 616e 21 656279746573 82 01 1805 646e6f7465 f6 ffff");
  // indefinite map, key "name" chunked, value chunked, undefined note, indefinite byte array
  const auto indefinite = hex("bf 7f626e61626d65ff 7f6161 6162ff 616e 21 656279746573 9f 01 1805 ff 646e6f7465 f7 ff");
  for (const auto& in : {definite, indefinite}) {
    Rec r;
    // The second decode is evaluated only if the assertion has failed; it is there to fetch the
    // message.
    ASSERT_TRUE(decode(in, r)) << decode(in, r).error().message;
    EXPECT_EQ(r.name, "ab");
    EXPECT_EQ(r.n, -2);
    // The 5 comes from 18 05, a head wider than needed. The record reader accepts that form for a
    // byte, although the writer does not produce it.
    EXPECT_EQ(r.bytes, (std::vector<std::uint8_t>{1, 5}));
    EXPECT_FALSE(r.note);
  }
}

// The skip has to step over c1, a1, 61 79 and 42 01 02 and stop exactly at 64, the head of "name".
// One byte too few or too many would make the remaining keys unreadable.
TEST(CborReader, skips_unknown_keys_of_any_type) {
  // unknown key "x" holding a tag over a nested map with a byte string and a float
  const auto in = hex("a4 6178 c1 a1 6179 4201 02 646e616d65 6161 616e 00 656279746573 80");
  Rec r;
  ASSERT_TRUE(decode(in, r)) << decode(in, r).error().message;
  EXPECT_EQ(r.name, "a");
}

TEST(CborReader, refuses_with_named_errors) {
  // Errors inside a field's value start with the key, as in "n: " or "bytes: "; those about the
  // record itself, such as a missing or duplicate field, have no prefix. A repeated `note` is
  // refused even when both values are null, so having seen a key is distinct from having a value.
  // The element 19 00 05 is refused although 5 fits a byte, because its head is two bytes wide.
  struct Case {
    const char* name;
    const char* hex;
    const char* error;
  } cases[] = {
      {"missing field", "a2 646e616d65 6161 616e 00", "missing field `bytes`"},
      {"duplicate field", "a4 616e 00 616e 00 646e616d65 6161 656279746573 80", "duplicate field `n`"},
      {"duplicate optional", "a5 646e6f7465 f6 646e6f7465 f6 616e 00 646e616d65 6161 656279746573 80",
       "duplicate field `note`"},
      {"byte string", "a3 646e616d65 6161 616e 00 656279746573 4101",
       "bytes: invalid type: byte string, expected an array of bytes"},
      {"wide byte element", "a3 646e616d65 6161 616e 00 656279746573 81 190005",
       "bytes: invalid type: integer `5`, expected a byte (u8)"},
      {"negative element", "a3 646e616d65 6161 616e 00 656279746573 81 20",
       "bytes: invalid type: integer `-1`, expected a byte (u8)"},
      {"float timestamp", "a3 646e616d65 6161 616e f93c00 656279746573 80",
       "n: invalid type: floating point, expected i64"},
      {"too big for i64", "a3 646e616d65 6161 616e 1b8000000000000000 656279746573 80",
       "n: invalid value: integer `9223372036854775808`, expected i64"},
      {"not a map", "80", "invalid type: expected a map"},
      {"truncated", "a3 646e616d65 61", "name: unexpected end of input"},
      {"bad utf8 key", "a1 61ff 00", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"huge count", "bb ffffffffffffffff", "unexpected end of input"},
      {"empty", "", "unexpected end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rec r;
    auto st = decode(hex(c.hex), r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.error);
  }
}

// Bytes are one CBOR byte below 24 and two (0x18, value) from 24 up; runs of
// 24s look alike whether a byte starts an element or ends one.
TEST(CborReader, byte_arrays_of_any_width_pattern_read_skip_and_round_trip) {
  std::vector<std::vector<std::uint8_t>> arrays = {
      {}, {0}, {23}, {24}, {255}, {24, 24, 24}, {24, 5, 24}, {5, 24, 24, 24, 6}, {24, 23, 24, 0, 24}};
  std::vector<std::uint8_t> every(256);
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would not
  // end.
  for (int i = 0; i < 256; ++i) every[i] = static_cast<std::uint8_t>(i);
  arrays.push_back(every);
  // Ascending order goes from one-byte to two-byte elements at 24; the reversed copy makes the
  // same change the other way and ends on a one-byte element.
  arrays.emplace_back(every.rbegin(), every.rend());
  // A fixed seed and wrapping 32-bit arithmetic give the same bytes on each run. About a third are
  // forced to 24, which encodes as 18 18 and builds runs where head and value look equal.
  std::uint32_t x = 12345;
  std::vector<std::uint8_t> mixed(5000);
  for (auto& b : mixed) {
    x = x * 1103515245 + 12345;
    b = static_cast<std::uint8_t>((x >> 16) % 3 == 0 ? 24 : x >> 24);
  }
  arrays.push_back(mixed);
  for (const auto& bytes : arrays) {
    SCOPED_TRACE(bytes.size());
    // The array is written twice, under the unknown key "x" and under "bytes", so skipping and
    // reading face the same pattern. map(4) must match the four pairs that follow, since the
    // writer is told the count up front.
    std::vector<std::uint8_t> in;
    CborWriter w(in);
    // {"x": bytes (skipped), "name": "a", "n": 0, "bytes": bytes}
    w.map(4), w.key("x"), w.byte_array(bytes), w.key("name"), w.text("a"), w.key("n"), w.int64(0);
    w.key("bytes"), w.byte_array(bytes);
    Rec r;
    ASSERT_TRUE(decode(in, r)) << decode(in, r).error().message;
    EXPECT_EQ(r.bytes, bytes);
    EXPECT_EQ(r.name, "a");
  }
}

TEST(CborReader, byte_arrays_cut_short_or_holding_other_values_are_refused) {
  // {"name": "a", "n": 0, "bytes": <case>}
  const std::string head = "a3 646e616d65 6161 616e 00 656279746573 ";
  // The `bytes` key ends the shared prefix, so a case supplies just the array. In "83 01 1830 18"
  // the third element has its head 0x18 but no value byte, while "83 01 1830" lacks the third
  // element altogether.
  struct Case {
    const char* name;
    const char* array;
    const char* error;
  } cases[] = {
      {"wide last element cut", "83 01 1830 18", "bytes: unexpected end of input"},
      {"element missing", "83 01 1830", "bytes: unexpected end of input"},
      {"only element cut", "81 18", "bytes: unexpected end of input"},
      {"wide integer first", "83 1901 00 01 02", "bytes: invalid type: integer `256`, expected a byte (u8)"},
      {"text in the middle", "83 01 6161 02", "bytes: invalid type: string, expected a byte (u8)"},
      {"negative last", "83 01 1830 20", "bytes: invalid type: integer `-1`, expected a byte (u8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rec r;
    auto st = decode(hex(head + c.array), r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.error);
  }
}

// Long arrays are read in blocks: a bad element or a cut anywhere, also on
// a block's edge or right after a head 0x18, is still found and named.
TEST(CborReader, long_byte_arrays_refuse_a_bad_element_or_a_cut_wherever_it_falls) {
  std::uint32_t x = 99;
  std::vector<std::uint8_t> bytes(300);
  for (auto& b : bytes) {
    x = x * 1103515245 + 12345;
    b = static_cast<std::uint8_t>((x >> 16) % 4 == 0 ? 24 : x >> 24);
  }
  std::vector<std::uint8_t> in;
  CborWriter w(in);
  w.map(3), w.key("name"), w.text("a"), w.key("n"), w.int64(0), w.key("bytes"), w.byte_array(bytes);
  // Where each element's first byte is.
  std::vector<std::size_t> heads;
  // The array is the last thing in `in`, so taking off each element's width from the end lands on
  // the first element. For [5, 24], encoded 82 05 18 18, that is 4 - 2 - 1 = 1, and the forward
  // pass then records 1 and 2.
  std::size_t at = in.size();
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) at -= *it >= 24 ? 2 : 1;
  for (std::uint8_t b : bytes) {
    heads.push_back(at);
    at += b >= 24 ? 2 : 1;
  }
  // Steps of 7 visit 43 of the 300 elements and reach all remainders modulo 8, so the spots drift
  // across power-of-two edges instead of repeating one offset.
  for (std::size_t k = 0; k < heads.size(); k += 7) {
    SCOPED_TRACE(k);
    auto bad = in;
    // Over a two-byte element the old value byte stays behind, so 18 c8 turns into 20 c8. The
    // error must name the -1, which comes first, and not what follows it.
    bad[heads[k]] = 0x20;  // -1
    Rec r;
    auto st = decode(bad, r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "bytes: invalid type: integer `-1`, expected a byte (u8)");
    // Keeps the input through the first byte of element k. A one-byte element is then complete and
    // the next is missing; a two-byte one ends right after its 0x18.
    auto cut = std::vector<std::uint8_t>(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(heads[k] + 1));
    st = decode(cut, r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "bytes: unexpected end of input");
  }
}

TEST(CborReader, limits_nesting_to_256_levels_including_the_record) {
  // Needs at least one array, as `arrays - 1` would wrap at zero. nested(3) puts 81 81 80 under
  // "x".
  auto nested = [](std::size_t arrays) {
    // {"x": [[...[]...]], "name": "a", "n": 0, "bytes": []}
    std::vector<std::uint8_t> in = hex("a4 6178");
    in.insert(in.end(), arrays - 1, 0x81);
    in.push_back(0x80);
    const auto rest = hex("646e616d65 6161 616e 00 656279746573 80");
    in.insert(in.end(), rest.begin(), rest.end());
    return in;
  };
  Rec r;
  // The record's own map counts as a level: 255 arrays make 256 and pass, 256 arrays make 257 and
  // are refused.
  EXPECT_TRUE(decode(nested(255), r));
  auto st = decode(nested(256), r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "recursion limit exceeded");
}

TEST(CborReader, reads_variant_tags_text_maps_and_json) {
  // The tag is the second entry here, so the lookup has to pass over "a": 1 before it finds
  // "type".
  EXPECT_EQ(read_cbor_variant_tag(hex("a2 6161 01 6474797065 6a66657463685f706f7374")).value(), "fetch_post");
  // Keys arrive as "b", "a": unlike the writer's output, the input need not be sorted.
  const auto map_bytes = hex("a2 6162 02 6161 01");
  CborReader r(map_bytes);
  std::map<std::string, std::uint64_t> m;
  auto mst = r.read_text_u64_map(m);
  ASSERT_TRUE(mst) << mst.error().message;
  EXPECT_EQ(m, (std::map<std::string, std::uint64_t>{{"a", 1}, {"b", 2}}));
  // A repeated key is an error in this reader, even though std::map could simply overwrite the
  // value.
  const auto dup_bytes = hex("a2 6161 01 6161 02");
  CborReader dup(dup_bytes);
  EXPECT_FALSE(dup.read_text_u64_map(m));
  nlohmann::json j;
  std::vector<std::uint8_t> out;
  CborWriter w(out);
  const auto value = nlohmann::json::parse(R"({"a":[1,-2,1.5,"x",null,true],"b":{}})");
  w.json(value);
  CborReader jr(out);
  ASSERT_TRUE(jr.read_json(j));
  EXPECT_EQ(j, value);
}

}  // namespace
}  // namespace ostrel::codec

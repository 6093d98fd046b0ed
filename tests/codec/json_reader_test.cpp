/*
 * Parses JSON text into a document and reads its root into a small record through a list of named
 * fields, checking both the values that come back and the exact wording of each refusal. A parse
 * error and a record error leave the helper by the same result type, so one table can cover both.
 * The last test builds a document from a ready value instead, where no text position exists.
 */
#include "src/codec/json_reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ostrel::codec {
namespace {

struct Pair {
  std::string a;
  std::optional<std::int64_t> b;
};

// The fields write into p, so p must exist before them and is returned only once the read has
// succeeded.
JsonResult<Pair> read_pair_text(std::string_view text) {
  auto doc = JsonDocument::parse(text);
  if (!doc) return doc.error();
  Pair p;
  JsonField fields[] = {json_field("a", p.a), json_field("b", p.b)};
  if (auto st = read_json_record(*doc, doc->root(), "Pair", fields); !st) return st.error();
  return p;
}

TEST(JsonReader, reads_objects_and_arrays_of_a_record) {
  // The "a" nested under the unknown key zz must not count as the record's own a. The array form
  // matches elements by the order of the fields, not by name.
  for (std::string_view text : {R"({"b":5,"zz":[{"a":1}],"a":"x"})", R"(["x",5])", " [\"x\", 5] \r\n\t"}) {
    SCOPED_TRACE(text);
    auto p = read_pair_text(text);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->a, "x");
    EXPECT_EQ(p->b, 5);
  }
  // A null and an absent key both leave b empty, while a has no such leave and must be present.
  EXPECT_FALSE(read_pair_text(R"({"a":"x","b":null})").value().b);
  EXPECT_FALSE(read_pair_text(R"({"a":"x"})").value().b);
}

TEST(JsonReader, refuses_text_with_messages_and_positions) {
  struct Case {
    const char* text;
    // Null means that the text must be accepted.
    const char* error;
  } cases[] = {
      {R"({"b":1})", "missing field `a` at line 1 column 7"},
      {"{\"a\":\"x\",\n\"a\":\"y\"}", "duplicate field `a` at line 2 column 3"},
      {R"({"a":"x","zz":1,"zz":2})", nullptr},  // repeated unknown keys are fine
      {R"({"a":5})", "invalid type: integer `5`, expected a string at line 1 column 6"},
      {R"({"a":"x","b":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 16"},
      {R"({"a":"x","b":"12"})", "invalid type: string \"12\", expected i64 at line 1 column 17"},
      {R"({"a":"x","b":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 32"},
      {R"("x")", "invalid type: string \"x\", expected struct Pair at line 1 column 3"},
      {R"(["x"])", "invalid length 1, expected struct Pair with 2 elements at line 1 column 5"},
      {R"(["x",1,2])", "trailing characters at line 1 column 8"},
      {R"(["x",1,])", "trailing comma at line 1 column 8"},
      {R"({"a":"x"} {})", "trailing characters at line 1 column 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = read_pair_text(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(p);
      continue;
    }
    ASSERT_FALSE(p);
    // Columns count from 1 and point at the last character read: in {"a":5} the 5 is column 6, and
    // 1.5 in the b case ends at column 16. A missing field is noticed only at the closing brace.
    EXPECT_EQ(p.error().text(), c.error);
  }
}

TEST(JsonReader, refuses_malformed_and_deep_text_without_crashing) {
  for (std::string_view text : {"", "{", "{\"a\":}", "\xef\xbb\xbf{}", "[1,2", "{\"a\":\"\xff\"}"}) {
    SCOPED_TRACE(text);
    auto doc = JsonDocument::parse(text);
    ASSERT_FALSE(doc);
    // Even the empty text must report a position.
    EXPECT_TRUE(doc.error().at.has_value());
  }
  EXPECT_EQ(JsonDocument::parse(std::string(100000, '[')).error().message, "recursion limit exceeded");
  // The brackets are balanced, so depth alone could refuse this text.
  EXPECT_TRUE(JsonDocument::parse(std::string(127, '[') + std::string(127, ']')));
}

TEST(JsonReader, values_have_no_position_and_count_extra_elements) {
  auto doc = JsonDocument::from_value(nlohmann::json::parse(R"(["x",1,2])")).value();
  Pair p;
  JsonField fields[] = {json_field("a", p.a), json_field("b", p.b)};
  auto st = read_json_record(doc, doc.root(), "Pair", fields);
  ASSERT_FALSE(st);
  // The same array given as text stops at the third element with "trailing characters"; a ready
  // value knows its size and reports all 3.
  EXPECT_EQ(st.error().text(), "invalid length 3, expected fewer elements in array");
}

}  // namespace
}  // namespace ostrel::codec

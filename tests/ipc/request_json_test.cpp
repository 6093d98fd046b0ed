// Request JSON from the page: texts parse exactly as nlohmann parses them
// (values, number types, refusals); nesting past the bound is left out and
// flagged, however deep it goes.
#include "src/ipc/request_json.h"

#include <gtest/gtest.h>

#include "tests/ipc/json_same.h"

namespace ostrel::ipc {
namespace {

std::string nested(std::size_t depth, std::string_view inner = "1") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(RequestJson, ordinary_texts_parse_as_usual) {
  for (const char* text : {R"({"a":1,"b":[true,null,"x",-2,3.5],"c":{"d":{}}})", "[]", "\"s\"", "18446744073709551615",
                           R"({"k":1,"k":2})"}) {
    SCOPED_TRACE(text);
    const auto parsed = parse_bounded_json(text);
    EXPECT_FALSE(parsed.too_deep);
    EXPECT_EQ(parsed.value, Json::parse(text));
  }
}

// Each text gives the value nlohmann gives it, or both refuse it.
TEST(RequestJson, agrees_with_nlohmann_on_values_and_refusals) {
  using namespace std::string_literals;
  const std::string texts[] = {
      // structure and white space
      "{}", "[]", " \t\r\n{ \"a\" : [ 1 , {} , [] ] } \n", R"([{"a":[{}]},[[]],{"b":{"c":null}}])",
      R"({"a":1,"b":2,"a":3})", "\xEF\xBB\xBF{}", "[1]\0junk"s, "\0"s, "", " ", "[", "]", "[1,]", "[,1]",
      R"({"a":1,})", R"({"a"})", R"({"a":})", "{1:2}", R"({"a" 1})", "[1 2]", "{}x", "[]]", "{]", "[}",
      "\xEF\xBB{}", "\xEF", " \xEF\xBB\xBF{}", "//c\n{}", "'a'", "[\"a\"\0]"s,
      // literals
      "true", "false", "null", "tru", "nul", "True", "NaN", "Infinity", "nullx",
      // numbers and their types
      "0", "-0", "-0.0", "0.0", "1e2", "1E+2", "1e-2", "0.1", "-12.5e-3", "9223372036854775807",
      "9223372036854775808", "-9223372036854775808", "-9223372036854775809", "18446744073709551615",
      "18446744073709551616", "123456789012345678901234567890", "1e-400", "2.2250738585072011e-308",
      "4.9e-324", "1.7976931348623157e308", "1e400", "-1e400", "1" + std::string(400, '0'), "01", "-01", "[0,-0,-1,255,256]",
      "-", "1.", "1.e1", "1e", "1e+", ".5", "+1", "0x10", "--1", "1.5.5",
      // strings
      R"("\u00e9\u20AC\ud83d\ude00\uD834\uDD1E")", R"("\"\\\/\b\f\n\r\t")", R"("\u0000")",
      "\"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80 \x7F\"", R"("abc)", R"("\x")", R"("\u12")",
      R"("\uZZZZ")", R"("\ud800")", R"("\udc00")", R"("\ud800\u0041")", R"("\ud800x")", R"("\ud800\")",
      "\"\x01\"", "\"\t\"", "\"\xC0\xAF\"", "\"\xC2\xA9\"", "\"\xED\xA0\x80\"", "\"\xED\x9F\xBF\"",
      "\"\xF4\x90\x80\x80\"", "\"\xF4\x8F\xBF\xBF\"", "\"\xE0\x80\x80\"", "\"\xE0\xA0\x80\"",
      "\"\x80\"", "\"\xF0\x9F\x98\"", "\"\xF5\x80\x80\x80\"", "\"\xFF\"", "\"a\0b\""s,
      R"({"k\u00e9y":"v","esc\"aped":1})",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    const Json expected = Json::parse(text, nullptr, false);
    const auto parsed = parse_bounded_json(text);
    EXPECT_FALSE(parsed.too_deep);
    EXPECT_TRUE(testing::same_json(parsed.value, expected)) << parsed.value.dump() << " vs " << expected.dump();
  }
}

// A key given twice keeps its last value, as nlohmann has it, and is noted
// once, with its object and the key's entry there, as each object closes.
TEST(RequestJson, a_key_given_twice_keeps_the_last_value_and_is_noted) {
  const char* text = R"({"a":1,"b":{"c":[1],"d":2,"c":{"e":3},"c":4},"a":5,"f":[{"g":1},{"h":1,"g":1,"g":2}]})";
  const auto parsed = parse_bounded_json(text);
  EXPECT_EQ(parsed.value, Json::parse(text));
  const auto* root = &parsed.value.get_ref<const Json::object_t&>();
  const auto* b = &parsed.value.at("b").get_ref<const Json::object_t&>();
  const auto* f1 = &parsed.value.at("f").at(1).get_ref<const Json::object_t&>();
  struct Note {
    const Json::object_t* object;
    std::size_t entry;
    const char* key;
  };
  const Note expected[] = {{b, 0, "c"}, {f1, 1, "g"}, {root, 0, "a"}};
  ASSERT_EQ(parsed.repeated.size(), 3u);
  for (std::size_t i = 0; i < parsed.repeated.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& r = parsed.repeated[i];
    EXPECT_EQ(r.object, expected[i].object);
    EXPECT_EQ(r.entry, expected[i].entry);
    EXPECT_EQ((r.object->begin() + static_cast<std::ptrdiff_t>(r.entry))->first, expected[i].key);
  }
  EXPECT_TRUE(parse_bounded_json(R"({"a":{"a":1},"b":[{"a":2}]})").repeated.empty());
}

TEST(RequestJson, texts_that_are_not_json_are_discarded) {
  for (const char* text : {"", "{", "{not json", "[1,]", "1 2", "[1]x"}) {
    SCOPED_TRACE(text);
    const auto parsed = parse_bounded_json(text);
    EXPECT_TRUE(parsed.value.is_discarded());
  }
  // An unterminated nest of any depth is simply not JSON.
  EXPECT_TRUE(parse_bounded_json(std::string(4'000'000, '[')).value.is_discarded());
}

TEST(RequestJson, nesting_past_the_bound_is_left_out_and_flagged) {
  const auto at_bound = parse_bounded_json(nested(codec::kMaxJsonDepth));
  EXPECT_FALSE(at_bound.too_deep);
  EXPECT_EQ(at_bound.value, Json::parse(nested(codec::kMaxJsonDepth)));

  const auto past = parse_bounded_json(nested(codec::kMaxJsonDepth + 1));
  EXPECT_TRUE(past.too_deep);
  EXPECT_EQ(past.value, Json::parse(nested(codec::kMaxJsonDepth - 1, "[]")));

  // Millions of levels cost no recursion; what is kept around them stays.
  const std::string deep = R"({"cmd":"x","id":3,"args":{"a":)" + nested(2'000'000) + R"(,"b":2}})";
  const auto parsed = parse_bounded_json(deep, 4);
  EXPECT_TRUE(parsed.too_deep);
  EXPECT_EQ(parsed.value, Json::parse(R"({"cmd":"x","id":3,"args":{"a":[[]],"b":2}})"));
}

// A JSON array of `count` numbers, all `value` but `odd` at the end when given.
std::string numbers(std::size_t count, std::string_view value, std::string_view odd = {}) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ',';
    out += (i + 1 == count && !odd.empty()) ? odd : value;
  }
  return out + "]";
}

std::vector<std::uint8_t> bytes_of(const Json& binary) {
  const std::vector<std::uint8_t>& held = binary.get_binary();
  return held;
}

TEST(RequestJson, long_arrays_of_byte_values_become_bytes_and_nothing_else_does) {
  const std::size_t n = 70'000;
  // Kept as bytes: at the root, as a member, nested, next to other members.
  const auto bytes = parse_bounded_json(numbers(n, "255"));
  ASSERT_TRUE(bytes.value.is_binary());
  EXPECT_EQ(bytes_of(bytes.value), std::vector<std::uint8_t>(n, 255));
  const auto member = parse_bounded_json(R"({"data":)" + numbers(n, "7") + R"(,"mimeType":"image/png"})");
  ASSERT_TRUE(member.value["data"].is_binary());
  EXPECT_EQ(member.value["data"].get_binary().size(), n);
  EXPECT_EQ(member.value["mimeType"], "image/png");
  const auto nested_runs = parse_bounded_json("[" + numbers(n, "1") + "," + numbers(n, "2") + "]");
  ASSERT_EQ(nested_runs.value.size(), 2u);
  EXPECT_EQ(bytes_of(nested_runs.value[1]), std::vector<std::uint8_t>(n, 2));

  const auto spaced = parse_bounded_json(" [ " + numbers(n, "0 ,\n\t12").substr(1, std::string::npos) + " ");
  ASSERT_TRUE(spaced.value.is_binary());
  EXPECT_EQ(spaced.value.get_binary()[1], 12);

  // Anything else in the array, a run inside a string, or too short a run
  // parses as nlohmann parses it.
  for (const std::string& text :
       {numbers(n, "1", "256"), numbers(n, "1", "-1"), numbers(n, "1", "1.5"), numbers(n, "1", "1e2"),
        numbers(n, "1", "\"x\""), numbers(n, "1", "[]"), numbers(n, "1", "{}"), numbers(n, "1", "null"),
        numbers(1000, "1"), "[\"" + numbers(n, "1") + "\"]", "[\"\\\"" + numbers(n, "1") + "\"]"}) {
    SCOPED_TRACE(text.substr(text.size() - 12));
    const auto parsed = parse_bounded_json(text);
    EXPECT_EQ(parsed.value, Json::parse(text));
  }
  // Not JSON with or without the run.
  for (const std::string& text : {numbers(n, "1", "01"), "[" + numbers(n, "1").substr(1, 2 * n - 1) + ",]", "{" + numbers(n, "1") + ":1}",
                                  numbers(n, "1") + "x", numbers(n, "1").substr(0, 2 * n - 1)}) {
    SCOPED_TRACE(text.substr(text.size() - 12));
    EXPECT_TRUE(parse_bounded_json(text).value.is_discarded());
  }

  // A container past the depth bound is left out; the run around it goes on.
  const std::string around = "[1," + nested(5) + "," + numbers(n, "9").substr(1);
  const auto skipped = parse_bounded_json(around, 1);
  EXPECT_TRUE(skipped.too_deep);
  ASSERT_TRUE(skipped.value.is_binary());
  EXPECT_EQ(skipped.value.get_binary().size(), n + 1);
}

TEST(RequestJson, a_refused_body_fails_every_argument_with_the_argument_error) {
  AppState state;
  EventHub events;
  AppHandle app(state, events);
  Call call("add", too_deep_body(), app);
  auto a = call.arg<std::int64_t>("a");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().to_rejection(ErrorForm::Text),
            Json("invalid args `a` for command `add`: the arguments are nested deeper than 128 levels"));
  EXPECT_FALSE(call.optional_arg<std::int64_t>("b"));
}

}  // namespace
}  // namespace ostrel::ipc

/*
 * Checks the text one LogEvent turns into, as a JSON line and as a plain line, along with the
 * timestamp and date helpers. The tests build events by hand with a fixed UTC time, format them,
 * and either compare with literal text or parse the JSON back. No queue, file or logger takes
 * part, so a failure here points at the formatting itself.
 */
#include "src/logging/log_line.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ostrel::logging {
namespace {

using namespace std::chrono;

TimePoint at(int y, unsigned m, unsigned d, int h, int min, int s, int us) {
  return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min} + seconds{s} + microseconds{us};
}

TEST(LogLineTime, timestamp_is_utc_with_six_fraction_digits) {
  // 42 microseconds must be padded to .000042, and 23:59:59.999999 must not round up into the next
  // day.
  EXPECT_EQ(format_timestamp(at(2025, 1, 15, 8, 3, 9, 42)), "2025-01-15T08:03:09.000042Z");
  EXPECT_EQ(format_timestamp(at(1999, 12, 31, 23, 59, 59, 999999)), "1999-12-31T23:59:59.999999Z");
  EXPECT_EQ(format_date(at(2024, 2, 29, 23, 59, 59, 999999)), "2024-02-29");
}

TEST(LogLineJson, keys_in_order_and_fields_hold_the_message) {
  const Fields fields{{"peer_id", "12D3"}, {"count", "3"}};
  // The event gets the address of `fields`, so that object has to outlive the formatting call.
  const LogEvent event{at(2025, 1, 15, 8, 0, 0, 5), Level::Warn, "ostrel_lib::p2p::network",
                       __FILE__, 77, "Dial \"x\"\nfailed\t\x01", &fields};
  const std::string line = format_json_line(event);
  ASSERT_EQ(line.back(), '\n');
  ASSERT_EQ(line.find('\n'), line.size() - 1);  // one line
  // ordered_json keeps the keys as they stand in the text; plain json would sort them and hide a
  // wrong order.
  const auto json = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target", "filename", "line_number"}));
  EXPECT_EQ(json["timestamp"], "2025-01-15T08:00:00.000005Z");
  EXPECT_EQ(json["level"], "WARN");
  EXPECT_EQ(json["fields"]["message"], "Dial \"x\"\nfailed\t\x01");
  EXPECT_EQ(json["fields"]["peer_id"], "12D3");
  EXPECT_EQ(json["fields"].begin().key(), "message");
  EXPECT_EQ(json["target"], "ostrel_lib::p2p::network");
  EXPECT_EQ(json["filename"], "tests/logging/log_line_test.cpp");
  EXPECT_EQ(json["line_number"], 77);
}

TEST(LogLineJson, invalid_utf8_is_replaced_not_written) {
  const LogEvent event{at(2025, 1, 15, 0, 0, 0, 0), Level::Info, "ostrel_lib", "x.cpp", 1,
                       "ok \xC3\xA9 bad \xFF cut \xE2\x82", nullptr};
  // C3 A9 is a complete character and stays. FF cannot occur in UTF-8, and E2 82 lacks its third
  // byte; each becomes one U+FFFD, which is EF BF BD.
  const auto json = nlohmann::json::parse(format_json_line(event));
  EXPECT_EQ(json["fields"]["message"], "ok \xC3\xA9 bad \xEF\xBF\xBD cut \xEF\xBF\xBD");
}

TEST(LogLinePlain, colour_only_when_asked) {
  const LogEvent event{at(2025, 1, 15, 0, 0, 0, 0), Level::Error, "ostrel_lib", "/elsewhere/a.cpp", 9, "boom",
                       nullptr};
  const std::string plain = format_plain_line(event, false, true);
  EXPECT_EQ(plain, "2025-01-15T00:00:00.000000Z ERROR ostrel_lib: /elsewhere/a.cpp:9: boom\n");
  // The third argument decides whether the file and line are printed.
  EXPECT_EQ(format_plain_line(event, false, false), "2025-01-15T00:00:00.000000Z ERROR ostrel_lib: boom\n");
  EXPECT_NE(format_plain_line(event, true, true).find("\x1b["), std::string::npos);
}

}  // namespace
}  // namespace ostrel::logging

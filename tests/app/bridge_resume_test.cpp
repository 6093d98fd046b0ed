// The headless bridge's address across restarts: the hand-over text of a
// restart and the port remembered in the application data folder.
#include <fstream>

#include <gtest/gtest.h>

#include "src/app/setup.h"
#include "tests/logging/temp_dir.h"

namespace ostrel::app {
namespace {

// The token here is 64 lower-case letters; 63 of them, or 64 capitals, are refused. The port
// starts at 1024, so 1023 fails, and 70000 is past the 16-bit limit of 65535. The whole text has
// to match, so a trailing " x" or a leading "x" spoils an otherwise good pair.
TEST(BridgeResume, only_a_port_and_a_token_of_the_bridge_form_are_taken) {
  const std::string token(64, 'a');
  struct Case {
    std::string text;
    bool taken;
  };
  const Case cases[] = {
      {"41234 " + token, true},
      {"1024 " + token, true},
      {"1023 " + token, false},
      {"70000 " + token, false},
      {"41234", false},
      {"41234 " + std::string(63, 'a'), false},
      {"41234 " + std::string(64, 'A'), false},
      {"41234 " + token + " x", false},
      {"x41234 " + token, false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_bridge_resume(c.text);
    ASSERT_EQ(r.has_value(), c.taken);
    if (r) {
      EXPECT_EQ(r->token, token);
      EXPECT_GE(r->port, 1024);
    }
  }
}

TEST(BridgeResume, the_remembered_port_is_read_back_and_junk_is_ignored) {
  testing::TempDir dir;
  EXPECT_EQ(remembered_bridge_port(dir.path()), std::nullopt);
  const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
      {"41234\n", 41234}, {"80\n", std::nullopt}, {"99999\n", std::nullopt}, {"abc\n", std::nullopt}, {"", std::nullopt}};
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read. Truncation removes the text of the case before.
    std::ofstream(dir.path() / "bridge-port", std::ios::trunc) << text;
    EXPECT_EQ(remembered_bridge_port(dir.path()), want);
  }
}

}  // namespace
}  // namespace ostrel::app

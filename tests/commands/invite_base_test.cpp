// OSTREL_INVITE_BASE as the page reads it: a web address or nothing.
#include <gtest/gtest.h>

#include "src/commands/system/system_commands.h"

namespace ostrel::commands {
namespace {

TEST(InviteBase, only_web_addresses_are_offered) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"https://invite.example", "https://invite.example"},
      {"https://invite.example/ostrel/", "https://invite.example/ostrel"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://invite.example", std::nullopt},
      {"https://", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"https://a.example/x?y=1", std::nullopt},
      {"https://a.example/#x", std::nullopt},
      {"https://a.example/with space", std::nullopt},
      {"https://a.example/\"><b>", std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    // The null case needs a text of its own, since the trace prints a string.
    SCOPED_TRACE(value ? value : "(unset)");
    EXPECT_EQ(invite_base(value), want);
  }
}

}  // namespace
}  // namespace ostrel::commands

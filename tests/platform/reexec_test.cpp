// The environment handed to the restarted program.
#include "src/platform/reexec.h"

#include <gtest/gtest.h>

namespace ostrel::platform {
namespace {

TEST(Reexec, environment_with_sets_replaces_or_removes_one_variable) {
  const std::vector<std::string> env{"HOME=/h", "OSTREL_PROFILE=a", "PATH=/bin", "OSTREL_PROFILE=dup"};
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"replaced in place, duplicates dropped", "b", {"HOME=/h", "OSTREL_PROFILE=b", "PATH=/bin"}},
      {"removed", std::nullopt, {"HOME=/h", "PATH=/bin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(environment_with(env, "OSTREL_PROFILE", c.value), c.expected);
  }
  EXPECT_EQ(environment_with({"HOME=/h"}, "OSTREL_PROFILE", "x"), (std::vector<std::string>{"HOME=/h", "OSTREL_PROFILE=x"}));
  // A name that is a prefix of another is not confused with it.
  EXPECT_EQ(environment_with({"OSTREL_PROFILE_X=1"}, "OSTREL_PROFILE", std::nullopt),
            (std::vector<std::string>{"OSTREL_PROFILE_X=1"}));
}

}  // namespace
}  // namespace ostrel::platform

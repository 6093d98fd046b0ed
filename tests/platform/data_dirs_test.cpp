/*
 * Checks where the app's data directory falls for a given environment, and which environment
 * values count as text. The environment and the home lookup are passed in as arguments, so the
 * tests neither read nor change those of the process.
 */
#include "src/platform/data_dirs.h"

#include <gtest/gtest.h>

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;

TEST(AppDataDir, follows_xdg_data_home_then_home) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    // What the password database lookup answers; nullopt means that it knows no home either.
    std::optional<fs::path> fallback_home;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"xdg", {{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/a"}}, std::nullopt, "/x/data/io.ostrel.desktop"},
      {"home", {{"HOME", "/home/a"}}, std::nullopt, "/home/a/.local/share/io.ostrel.desktop"},
      {"empty xdg", {{"XDG_DATA_HOME", ""}, {"HOME", "/home/a"}}, std::nullopt,
       "/home/a/.local/share/io.ostrel.desktop"},
      {"relative xdg is ignored", {{"XDG_DATA_HOME", "rel/data"}, {"HOME", "/home/a"}}, std::nullopt,
       "/home/a/.local/share/io.ostrel.desktop"},
      {"no HOME: password database", {}, "/home/pw", "/home/pw/.local/share/io.ostrel.desktop"},
      {"empty HOME: password database", {{"HOME", ""}}, "/home/pw", "/home/pw/.local/share/io.ostrel.desktop"},
      {"no home at all", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Used when HOME is missing or empty. With this empty too, there is no directory to name and
    // the result is nullopt.
    const auto fallback = [&c] { return c.fallback_home; };
    EXPECT_EQ(app_data_dir("io.ostrel.desktop", fixed_environment(c.env), fallback), c.expected);
  }
}

TEST(EnvText, only_set_non_empty_utf8_values_count) {
  // The byte 0xFF occurs nowhere in valid UTF-8, so BYTES reads the same as a variable that is not
  // set.
  const auto env = fixed_environment({{"SET", "v"}, {"EMPTY", ""}, {"BYTES", "a\xFF"}});
  EXPECT_EQ(env_text(env, "SET"), "v");
  EXPECT_EQ(env_text(env, "EMPTY"), std::nullopt);
  EXPECT_EQ(env_text(env, "BYTES"), std::nullopt);
  EXPECT_EQ(env_text(env, "UNSET"), std::nullopt);
}

}  // namespace
}  // namespace ostrel::platform

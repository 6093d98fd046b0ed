/*
 * Checks the decisions made before the program starts working: which profile and data folder
 * apply, where the database goes, whether a window is wanted, and what the command line asks for.
 * The functions get their environment and arguments as parameters, so the tests need no child
 * process and do not touch the real environment. The profile read first feeds the choice of the
 * data folder, which in turn gives the database path. Failures in these steps arrive as
 * FatalError, whose text is compared in full. The fixed application settings and the version
 * parser are covered at the end, the parser at compile time.
 */
#include "src/app/startup.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "src/app/fatal_error.h"
#include "tests/logging/temp_dir.h"

namespace ostrel::app {
namespace {

namespace fs = std::filesystem;
using platform::fixed_environment;

// The profile becomes part of a folder name, so dots, slashes, spaces and bytes outside ASCII are
// fatal. The length limit is inclusive: 64 characters pass, 65 do not. An empty value counts as
// unset.
TEST(Profile, names_are_checked_before_they_become_paths) {
  struct Case {
    std::optional<std::string> value;  // OSTREL_PROFILE, unset when none
    std::optional<std::string> profile;
    bool fatal;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {"", std::nullopt, false},
      {"work", "work", false},
      {"A-z_09", "A-z_09", false},
      {std::string(64, 'p'), std::string(64, 'p'), false},
      {std::string(65, 'p'), std::nullopt, true},
      {"../evil", std::nullopt, true},
      {"a/b", std::nullopt, true},
      {"two words", std::nullopt, true},
      {".", std::nullopt, true},
      {"caf\xC3\xA9", std::nullopt, true},
      {"bad\xFF", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    std::map<std::string, std::string> vars;
    if (c.value) vars["OSTREL_PROFILE"] = *c.value;
    if (c.fatal) {
      EXPECT_THROW(read_profile(fixed_environment(vars)), FatalError);
    } else {
      EXPECT_EQ(read_profile(fixed_environment(vars)), c.profile);
    }
  }
}

TEST(Profile, the_fatal_message_shows_the_value_escaped) {
  try {
    // A line feed and an escape character would break the line or colour the terminal. They have
    // to come out as the visible texts \x0a and \x1b, while the printable "[31m" stays as it is.
    read_profile(fixed_environment({{"OSTREL_PROFILE", "x\n\x1b[31m"}}));
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(),
                 "Invalid profile name in OSTREL_PROFILE: \"x\\x0a\\x1b[31m\" (use 1 to 64 letters, digits, '_' or '-')");
  }
}

// A non-empty override wins even over a profile and is taken as given, also when relative.
// Otherwise the profile adds "profile-work" to the application folder.
TEST(DataDir, override_then_profile_then_the_application_folder) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> profile;
    fs::path expected;
  };
  const fs::path app = "/d/io.ostrel.desktop";
  const Case cases[] = {
      {"plain", {}, std::nullopt, app},
      {"profile", {}, "work", app / "profile-work"},
      {"override", {{"OSTREL_DATA_DIR", "/elsewhere"}}, std::nullopt, "/elsewhere"},
      {"override ignores the profile", {{"OSTREL_DATA_DIR", "/elsewhere"}}, "work", "/elsewhere"},
      {"empty override is unset", {{"OSTREL_DATA_DIR", ""}}, "work", app / "profile-work"},
      {"relative override kept as given", {{"OSTREL_DATA_DIR", "rel/dir"}}, std::nullopt, "rel/dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_data_dir(fixed_environment(c.env), app, c.profile), c.expected);
  }
}

TEST(DatabasePath, creates_the_data_folder_with_its_parents) {
  testing::TempDir dir;
  const auto env = fixed_environment({{"OSTREL_DATA_DIR", (dir / "a/b/c").string()}});
  // The profile is passed but must have no effect, since the override is set. The call makes the
  // missing folders a, b and c and returns the file's path without creating the file; the
  // application folder is not made either.
  EXPECT_EQ(resolve_database_path(env, dir / "app", "work"), dir / "a/b/c/ostrel.db");
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  EXPECT_FALSE(fs::exists(dir / "a/b/c/ostrel.db"));
  EXPECT_FALSE(fs::exists(dir / "app"));
  // An existing folder is fine.
  EXPECT_EQ(resolve_database_path(env, dir / "app", std::nullopt), dir / "a/b/c/ostrel.db");
}

TEST(DatabasePath, a_data_folder_that_cannot_be_created_is_fatal) {
  testing::TempDir dir;
  testing::write_file(dir / "file", "x");
  // The parent is a regular file, so no folder can be made below it.
  const auto env = fixed_environment({{"OSTREL_DATA_DIR", (dir / "file/data").string()}});
  try {
    resolve_database_path(env, dir / "app", std::nullopt);
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "Failed to create data directory: Not a directory (os error 20)");
  }
}

TEST(WindowTitle, names_the_profile) {
  EXPECT_EQ(window_title_for("work"), "Ostrel - work");
  // Without a profile there is no special title, which is told apart from an empty one.
  EXPECT_EQ(window_title_for(std::nullopt), std::nullopt);
}

TEST(LaunchOptions, headless_flag_or_no_display_means_no_window) {
  const char* with_flag[] = {"ostrel", "--headless", "ostrel://abc"};
  const LaunchOptions headless = parse_launch_options(3, with_flag);
  EXPECT_TRUE(headless.headless);
  // The program's name is dropped, but the flag itself stays in the list next to the link.
  EXPECT_EQ(headless.args, (std::vector<std::string>{"--headless", "ostrel://abc"}));
  const char* plain[] = {"ostrel"};
  const LaunchOptions windowed = parse_launch_options(1, plain);
  EXPECT_FALSE(windowed.headless);

  // Either display variable is enough. An empty one counts as unset, and the headless flag wins
  // even when a display is there.
  EXPECT_TRUE(wants_window(windowed, fixed_environment({{"DISPLAY", ":0"}})));
  EXPECT_TRUE(wants_window(windowed, fixed_environment({{"WAYLAND_DISPLAY", "wayland-0"}})));
  EXPECT_FALSE(wants_window(windowed, fixed_environment({{"DISPLAY", ""}})));
  EXPECT_FALSE(wants_window(windowed, fixed_environment({})));
  EXPECT_FALSE(wants_window(headless, fixed_environment({{"DISPLAY", ":0"}})));
}

// The words are judged from left to right and the first deciding one wins: "--version" before
// "--bogus" gives Version, while "--bogus" before "--help" is Misuse. "--port" takes the next word
// as its value whatever it looks like, so "--port --help" complains about the value and shows no
// help. Port 0 is accepted, 70000 is past 65535.
TEST(LaunchOptions, the_command_line_is_checked_before_anything_starts) {
  struct Case {
    std::vector<const char*> args;
    LaunchAction action;
    std::string problem;
  };
  const Case cases[] = {
      {{}, LaunchAction::Run, ""},
      {{"--headless", "--port", "41234", "ostrel://abc"}, LaunchAction::Run, ""},
      {{"--headless", "--port=0"}, LaunchAction::Run, ""},
      {{"--help"}, LaunchAction::Help, ""},
      {{"--headless", "--version", "--bogus"}, LaunchAction::Version, ""},
      {{"--bogus", "--help"}, LaunchAction::Misuse, "unknown option: \"--bogus\""},
      {{"-h"}, LaunchAction::Misuse, "unknown option: \"-h\""},
      {{"--headles"}, LaunchAction::Misuse, "unknown option: \"--headles\""},
      {{"--headless", "--port"}, LaunchAction::Misuse, "option --port needs a value"},
      {{"--port", "70000"}, LaunchAction::Misuse, "invalid --port value: \"70000\""},
      {{"--port="}, LaunchAction::Misuse, "invalid --port value: \"\""},
      {{"--port", "--help"}, LaunchAction::Misuse, "invalid --port value: \"--help\""},
  };
  for (const auto& c : cases) {
    // The first element stands for the program's name, so the table lists just the words after it.
    std::vector<const char*> argv{"ostrel"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(fmt::format("{}", fmt::join(argv, " ")));
    const LaunchCheck check = check_command_line(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(check.action, c.action);
    EXPECT_EQ(check.problem, c.problem);
  }
  EXPECT_TRUE(synopsis().starts_with("Usage: ostrel [--headless [--port N]] [ostrel://link]\n"));
}

// Pins the built-in settings to literal values, so that a change of identifier, window size or
// version has to be made here as well.
TEST(AppConfig, window_main_and_identity) {
  const AppConfig config = build_context_on_thread();
  EXPECT_EQ(config.identifier, "io.ostrel.desktop");
  EXPECT_EQ(config.product_name, "Ostrel");
  EXPECT_EQ(config.version, "1.3.0");
  EXPECT_EQ(config.deep_link_scheme, "ostrel");
  EXPECT_FALSE(config.updater_endpoint.has_value());
  const WindowSettings& main = config.window;
  EXPECT_EQ(main.label, "main");
  EXPECT_TRUE(main.create);
  EXPECT_EQ(main.title, "Ostrel");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.width, 1200);
  EXPECT_EQ(main.height, 800);
  EXPECT_EQ(main.min_width, 800);
  EXPECT_EQ(main.min_height, 600);
  EXPECT_FALSE(main.max_width.has_value());
  EXPECT_TRUE(main.resizable);
  EXPECT_FALSE(main.center);

  EXPECT_EQ(config.package.name, "Ostrel");
  EXPECT_EQ(config.package.package_name, "ostrel");
  // The package holds the version as numbers while the config holds it as text; the two have to
  // agree.
  EXPECT_EQ(config.package.version, (SemVer{1, 3, 0}));
  EXPECT_FALSE(config.package.authors.empty());
  EXPECT_EQ(config.package.description, config.description);
  EXPECT_EQ(config.build.frontend_dist, "../dist");
  EXPECT_EQ(config.build.dev_url, "http://localhost:1420/");
  EXPECT_FALSE(config.content_security_policy.has_value());
  EXPECT_EQ(config.bundle_icons[0], "icons/32x32.png");
  EXPECT_EQ(config.bundle_icons[2], "icons/128x128@2x.png");
  // 16 by 16 pixels with 4 bytes each make 1024 bytes.
  ASSERT_EQ(config.default_window_icon.size(), 1024u);
  // Equal addresses show that the config refers to the constant icon data and does not hold a
  // copy.
  EXPECT_EQ(config.default_window_icon.data(), kDefaultWindowIcon.data());
  // Not a blank image: some pixels are transparent, some opaque.
  const auto alpha = [&](int i) { return config.default_window_icon[static_cast<std::size_t>(i) * 4 + 3]; };
  EXPECT_EQ(alpha(0), 0);
  // Pixel 136 is in row 8, column 8, near the middle; its alpha is byte 136 * 4 + 3 = 547. Pixel 0
  // is the corner.
  EXPECT_EQ(alpha(8 * 16 + 8), 255);
}

// Versions of the build are parsed by the compiler; a malformed text is no
// version, so semver_of_build would not compile with it.
static_assert(kVersion == SemVer{1, 3, 0});
// A single zero is a valid number, although a leading zero, as in "01.3.0" below, is not.
static_assert(parse_semver("0.0.0") == SemVer{0, 0, 0});
static_assert(parse_semver("10.20.30") == SemVer{10, 20, 30});
// The largest 64-bit value still fits; one more, in the last assertion, has to be refused instead
// of wrapping round to 0.
static_assert(parse_semver("18446744073709551615.0.1") == SemVer{UINT64_MAX, 0, 1});
static_assert(!parse_semver(""));
static_assert(!parse_semver("1.3"));
// The whole text has to be used up, so a dot at the end, a fourth number or a "-beta" suffix makes
// it invalid.
static_assert(!parse_semver("1.3.0."));
static_assert(!parse_semver("1.3.0.0"));
static_assert(!parse_semver("01.3.0"));
static_assert(!parse_semver("1..0"));
static_assert(!parse_semver("v1.3.0"));
static_assert(!parse_semver("1.3.0-beta"));
static_assert(!parse_semver(" 1.3.0"));
static_assert(!parse_semver("18446744073709551616.0.0"));

}  // namespace
}  // namespace ostrel::app

/*
 * Saves files through save_to_downloads_impl and checks where they land, what they hold and which
 * error text comes back. Each test works in a directory tree of its own with HOME pointing into
 * it, so the real Downloads folder is not touched. A test picks the target folder by writing
 * user-dirs.dirs or changing HOME before it saves. TearDown then restores the environment and
 * removes the tree.
 */
#include "src/platform/downloads_folder.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace ostrel::platform {
namespace {
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class DownloadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart. Tests within one process
    // share the path, so whatever an ended run left there is removed first.
    root_ = fs::temp_directory_path() / fmt::format("ostrel-dl-{}", ::getpid());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home" / ".config");
    fs::create_directories(root_ / "appdata");
    // Both values must be recorded before they are changed. XDG_CONFIG_HOME is then unset because
    // it takes precedence over $HOME/.config, where user_dirs() writes.
    save_env("HOME");
    save_env("XDG_CONFIG_HOME");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      // A variable that was unset before is unset again, not set to an empty string, which is a
      // different state.
      if (value) ::setenv(name.c_str(), value->c_str(), 1); else ::unsetenv(name.c_str());
    }
    fs::remove_all(root_);
  }
  void save_env(const char* name) {
    const char* v = std::getenv(name);
    // The value is copied because a later setenv may invalidate the pointer getenv returned.
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  void user_dirs(const std::string& line) {
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // next save looks for it. A second call replaces the first line.
    std::ofstream(root_ / "home" / ".config" / "user-dirs.dirs") << "# written by a test\n" << line << "\n";
  }
  boost::system::result<std::string, SaveError> save(std::string_view name, std::string_view content) {
    // The candidates are worked out anew on each call, so a change to HOME or user-dirs.dirs
    // counts from the next save on.
    return save_to_downloads_impl(download_candidates(root_ / "appdata"), name, content);
  }

  fs::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(DownloadsTest, desktop_download_folder_comes_first_and_is_recreated) {
  user_dirs(R"(XDG_DOWNLOAD_DIR="$HOME/Fetched")");
  auto first = save("relay.yaml", "a: 1\n");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (root_ / "home" / "Fetched" / "relay.yaml").string());
  EXPECT_EQ(read(*first), "a: 1\n");

  fs::remove_all(root_ / "home" / "Fetched");
  auto again = save("relay.yaml", "b: 2\r\n");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(read(*again), "b: 2\r\n");
}

TEST_F(DownloadsTest, same_name_replaces_and_empty_content_gives_empty_file) {
  ASSERT_TRUE(save("x.txt", "long first content"));
  auto r = save("x.txt", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(read(*r), "");
  EXPECT_EQ(*r, (root_ / "home" / "Downloads" / "x.txt").string());
}

TEST_F(DownloadsTest, only_the_last_component_of_the_name_is_used) {
  struct Case {
    const char* name;
    const char* lands_as;
  };
  // A backslash is an ordinary character in a Linux file name, so the last name is a single
  // component and is kept whole.
  for (auto c : {Case{"../../escape.txt", "escape.txt"}, Case{"/etc/passwd", "passwd"},
                 Case{"a/b/c.yaml", "c.yaml"}, Case{"..\\win.txt", "..\\win.txt"}}) {
    SCOPED_TRACE(c.name);
    auto r = save(c.name, "x");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (root_ / "home" / "Downloads" / c.lands_as).string());
  }
  // Taken literally from home/Downloads, "../../escape.txt" would land here.
  EXPECT_FALSE(fs::exists(root_ / "escape.txt"));
}

TEST_F(DownloadsTest, names_without_a_usable_component_are_refused) {
  // "dir/" has nothing after its slash and "a/.." ends in a parent reference. The message quotes
  // the name as given, not the part cut from it.
  for (const char* name : {"", ".", "..", "dir/", "a/.."}) {
    SCOPED_TRACE(name);
    auto r = save(name, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, fmt::format("Invalid file name: {}", name));
  }
}

TEST_F(DownloadsTest, falls_back_to_the_app_data_folder_without_home) {
  ::unsetenv("HOME");
  auto r = save("t.yaml", "x");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (root_ / "appdata" / "t.yaml").string());
}

TEST_F(DownloadsTest, a_candidate_that_cannot_be_created_is_passed_over) {
  // $HOME/Downloads cannot be made because $HOME is a file.
  std::ofstream(root_ / "homefile") << "x";
  ::setenv("HOME", (root_ / "homefile").c_str(), 1);
  auto r = save("t.yaml", "x");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (root_ / "appdata" / "t.yaml").string());
}

TEST_F(DownloadsTest, no_candidate_at_all) {
  auto r = save_to_downloads_impl({}, "t.yaml", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Could not find a writable directory");
}

TEST_F(DownloadsTest, write_failure_names_the_path_and_the_error) {
  // A directory already holds the name, so opening it for writing fails. The app data folder could
  // still take the file, but a failed write is reported and does not move on to the next
  // candidate.
  fs::create_directories(root_ / "home" / "Downloads" / "taken");
  auto r = save("taken", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, fmt::format("Failed to write file to {}: Is a directory (os error 21)",
                                           (root_ / "home" / "Downloads" / "taken").string()));
}

// A write that fails part way (here: past the process's file size limit)
// leaves the earlier file as it was and no partial file behind.
TEST_F(DownloadsTest, a_failed_replacement_leaves_the_earlier_file_whole) {
  const fs::path folder = root_ / "home" / "Downloads";
  ASSERT_TRUE(save("relay.yaml", "the first content\n"));
  struct rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit fail with an
  // error instead.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  // Only the soft limit is lowered; with the hard limit left alone, the process may raise it again
  // afterwards. At 8 bytes, the second content cannot be written in full.
  small.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = save("relay.yaml", "a second content, longer than the limit\n");
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, old_handler);
  // The limit and the handler are back in place by now: a failing ASSERT returns at once and would
  // otherwise leave them changed for the tests that follow.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, fmt::format("Failed to write file to {}: File too large (os error 27)",
                                           (folder / "relay.yaml").string()));
  EXPECT_EQ(read(folder / "relay.yaml"), "the first content\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  // A temporary file left next to the target would show up here as a second name.
  EXPECT_EQ(names, std::vector<std::string>{"relay.yaml"});
}

TEST_F(DownloadsTest, user_dirs_forms) {
  struct Case {
    const char* line;
    std::optional<std::string> expected;  // relative to root
  };
  const Case cases[] = {
      {R"(XDG_DOWNLOAD_DIR="$HOME/Downloads")", "home/Downloads"},
      {R"(XDG_DOWNLOAD_DIR="$HOME")", std::nullopt},  // disabled
      {R"(XDG_DOWNLOAD_DIR="relative/dir")", std::nullopt},
      {R"(XDG_DESKTOP_DIR="$HOME/Desktop")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    user_dirs(c.line);
    auto d = xdg_download_dir();
    if (c.expected) {
      ASSERT_TRUE(d);
      // SetUp makes no Downloads folder, so the path is answered whether or not the folder exists.
      EXPECT_EQ(*d, root_ / *c.expected);
    } else {
      EXPECT_FALSE(d);
    }
  }
  user_dirs(fmt::format(R"(XDG_DOWNLOAD_DIR="{}")", (root_ / "abs").string()));
  EXPECT_EQ(xdg_download_dir(), root_ / "abs");
}

}  // namespace
}  // namespace ostrel::platform

// Start-up of the real program (build/src/ostrel) under a made-up home.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/logging/temp_dir.h"

namespace ostrel::app {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The build folder: OSTREL_BINARY_DIR, else the folder above this test
// program's own (build/tests/test_app).
fs::path binary_dir() {
  // The environment wins over the path compiled in, so one test program can be pointed at another
  // build without being rebuilt.
  if (const char* dir = std::getenv("OSTREL_BINARY_DIR")) return dir;
#ifdef OSTREL_TEST_BINARY_DIR
  return OSTREL_TEST_BINARY_DIR;
#endif
  // On Linux this link leads to the running executable. The first parent_path drops the file name,
  // the second drops "tests".
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path();
}

// One run of the program with exactly the given environment; stdout and
// stderr go to files in `dir`.
class Program {
 public:
  // Builds the argument and environment arrays, redirects the output and starts the child without
  // waiting for it. The child gets nothing of this process's environment, so a profile or data
  // folder set on the developer's machine cannot change a result.
  Program(const fs::path& dir, const std::map<std::string, std::string>& env) : stderr_path_(dir / "stderr") {
    const std::string binary = (binary_dir() / "src/ostrel").string();
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    // The pointers are taken in a second loop, once env_text is complete: a vector that still
    // grows may move its strings and leave earlier pointers dangling.
    for (auto& e : env_text) envp.push_back(e.data());
    // posix_spawn finds the end of both arrays by a null pointer.
    envp.push_back(nullptr);
    std::string arg0 = binary, arg1 = "--headless";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The files are opened in the child as descriptors 1 and 2, and are emptied first if they
    // exist.
    posix_spawn_file_actions_addopen(&actions, 1, (dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The error comes back as the return value, not through errno, hence strerror(err) below.
    const int err = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data());
    spawned_ = err == 0;
    // A fatal assertion needs a return statement and so cannot be used in a constructor. The
    // failure is recorded here, and tests can stop by asserting spawned().
    if (err != 0) ADD_FAILURE() << "cannot start " << binary << ": " << std::strerror(err);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    // A failed assertion can leave a test before it waits, and then the child is ended and
    // collected here. Both flags are needed: with pid_ still -1, kill would address every process
    // it may signal, and the number of a collected child may already belong to another process.
    if (spawned_ && !reaped_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  bool spawned() const { return spawned_; }
  void signal(int sig) { ::kill(pid_, sig); }
  // The exit status, or 128 + the signal that ended it.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    // For example, an end by SIGTERM (15) gives 143 and by SIGKILL (9) gives 137, which keeps them
    // apart from the statuses 0 and 1 the tests expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string stderr_text() const { return read_file(stderr_path_); }

 private:
  fs::path stderr_path_;
  pid_t pid_ = -1;
  bool spawned_ = false;
  bool reaped_ = false;
};

// Every log file of the folder, concatenated.
std::string all_logs(const fs::path& log_dir) {
  std::string text;
  std::error_code ec;
  // With the error code, a folder that does not exist yet counts as empty instead of throwing.
  // This matters because polling begins before the program has made its log folder.
  for (const auto& entry : fs::directory_iterator(log_dir, ec)) {
    if (entry.path().filename().string().starts_with("ostrel.log.")) text += read_file(entry.path());
  }
  return text;
}

// Waits (up to a generous bound, for slow machines) until the log shows set-up finished.
bool wait_for_setup(const fs::path& log_dir) {
  // A steady clock keeps the bound right even if the system time is changed meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (all_logs(log_dir).find("Application setup complete") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Takes the message out of each JSON log line. Parsing throws on an incomplete line, so call this
// after the program has ended, not while it may be writing.
std::vector<std::string> messages(const std::string& logs) {
  std::vector<std::string> out;
  std::istringstream in(logs);
  for (std::string line; std::getline(in, line);) {
    out.push_back(nlohmann::json::parse(line)["fields"]["message"].get<std::string>());
  }
  return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Runs the program for real and checks where its data goes. The logs stay in the application
// folder in all three cases; the profile and the override move just the data.
TEST(StartupProcess, folders_follow_the_profile_and_the_override) {
  struct Case {
    const char* name;
    const char* profile;   // nullptr: unset
    bool data_dir_override;
    const char* data_dir;  // relative to the application data folder, or to the temp folder with the override
    const char* start_line;
  };
  const Case cases[] = {
      {"no profile", nullptr, false, ".", "Starting Ostrel..."},
      {"profile", "work", false, "profile-work", "Starting Ostrel with profile: work"},
      {"override and profile", "work", true, "custom/data", "Starting Ostrel with profile: work"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path app = tmp / "xdg/io.ostrel.desktop";
    std::map<std::string, std::string> env{{"HOME", (tmp / "home").string()},
                                           {"XDG_DATA_HOME", (tmp / "xdg").string()}};
    if (c.profile) env["OSTREL_PROFILE"] = c.profile;
    const fs::path data = c.data_dir_override ? tmp / c.data_dir : (app / c.data_dir).lexically_normal();
    if (c.data_dir_override) env["OSTREL_DATA_DIR"] = data.string();

    Program program(tmp.path(), env);
    ASSERT_TRUE(program.spawned());
    ASSERT_TRUE(wait_for_setup(app / "logs")) << program.stderr_text();
    // Sent once set-up is known to be done. The expected status 0 means that the program caught
    // the signal and ended by itself, as an uncaught SIGTERM would give 143.
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0) << program.stderr_text();

    const auto lines = messages(all_logs(app / "logs"));
    EXPECT_TRUE(contains(lines, c.start_line));
    // Normalising "app/." leaves a slash at the end, while the other paths have none. Adding one
    // and normalising again brings both to the same form before the file name is appended.
    const fs::path db = fs::path(data.string() + "/").lexically_normal() / "ostrel.db";
    EXPECT_TRUE(contains(lines, "Database path: " + db.string()));
    EXPECT_TRUE(fs::is_directory(db.parent_path()));
    // The profile's folder may appear only when the profile decides the place; with the override
    // it must not be made as a side effect.
    EXPECT_EQ(fs::exists(app / "profile-work"), c.profile != nullptr && !c.data_dir_override);
    EXPECT_EQ(program.stderr_text(), "");
  }
}

TEST(StartupProcess, old_log_files_are_cleaned_up_to_five) {
  TempDir tmp;
  const fs::path logs = tmp / "xdg/io.ostrel.desktop/logs";
  fs::create_directories(logs);
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 100);
  for (int i = 1; i <= 6; ++i) {
    const fs::path file = logs / ("ostrel.log.2000-01-0" + std::to_string(i));
    write_file(file, "");
    // File 1 becomes the oldest and file 6 the newest, about 100 days back, so age and date in the
    // name give the same order.
    fs::last_write_time(file, old + std::chrono::hours(i));
  }
  // Must neither be removed nor counted: as an eighth file it would push out 2000-01-03 as well,
  // which is checked below.
  write_file(logs / "keep.txt", "");
  Program program(tmp.path(), {{"HOME", (tmp / "home").string()}, {"XDG_DATA_HOME", (tmp / "xdg").string()}});
  ASSERT_TRUE(wait_for_setup(logs)) << program.stderr_text();
  program.signal(SIGINT);
  EXPECT_EQ(program.wait(), 0);
  // Six old files and today's: the two oldest go.
  EXPECT_FALSE(fs::exists(logs / "ostrel.log.2000-01-01"));
  EXPECT_FALSE(fs::exists(logs / "ostrel.log.2000-01-02"));
  EXPECT_TRUE(fs::exists(logs / "ostrel.log.2000-01-03"));
  EXPECT_TRUE(fs::exists(logs / "keep.txt"));
}

// Each case blocks one step of the start. The program has to end by itself with status 1 and
// exactly one message. Whether the log folder exists shows how far it came: a bad profile is
// refused before that folder is made, a bad data folder after it.
TEST(StartupProcess, fatal_start_up_failures_exit_with_their_message) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;  // paths are relative to the temp folder
    const char* message;
    bool logs_created;
  };
  const Case cases[] = {
      {"invalid profile", {{"OSTREL_PROFILE", "../escape"}},
       "Invalid profile name in OSTREL_PROFILE: \"../escape\" (use 1 to 64 letters, digits, '_' or '-')\n", false},
      {"data folder under a file", {{"OSTREL_DATA_DIR", "@/file/data"}},
       "Failed to create data directory: Not a directory (os error 20)\n", true},
      {"profile folder under a file", {{"OSTREL_PROFILE", "work"}, {"XDG_DATA_HOME", "@/xdg2"}},
       "Failed to create data directory: Not a directory (os error 20)\n", true},
      {"log folder under a file", {{"XDG_DATA_HOME", "@/file"}},
       "Failed to create log directory: Not a directory (os error 20)\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    write_file(tmp / "file", "a regular file");
    // The profile's folder name is taken by a file.
    fs::create_directories(tmp / "xdg2/io.ostrel.desktop");
    write_file(tmp / "xdg2/io.ostrel.desktop/profile-work", "");
    std::map<std::string, std::string> env{{"HOME", (tmp / "home").string()},
                                           {"XDG_DATA_HOME", (tmp / "xdg").string()}};
    for (auto [key, value] : c.env) {
      // The table is built before the temporary folder exists, so "@" marks where its path goes:
      // "@/file/data" becomes a path below the regular file. The pair is copied by the loop, so
      // the table stays unchanged.
      if (value.starts_with("@")) value = tmp.path().string() + value.substr(1);
      env[key] = value;
    }
    Program program(tmp.path(), env);
    ASSERT_TRUE(program.spawned());
    EXPECT_EQ(program.wait(), 1);
    EXPECT_EQ(program.stderr_text(), c.message);
    // In the last case this path leads through a regular file; exists() then gives false and does
    // not throw.
    EXPECT_EQ(fs::exists(fs::path(env["XDG_DATA_HOME"]) / "io.ostrel.desktop/logs"), c.logs_created);
    // Nothing of the database was written anywhere.
    for (const auto& entry : fs::recursive_directory_iterator(tmp.path())) {
      EXPECT_NE(entry.path().filename(), "ostrel.db");
    }
  }
}

}  // namespace
}  // namespace ostrel::app

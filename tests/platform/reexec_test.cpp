// The environment handed to the restarted program.
#include "src/platform/reexec.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "src/platform/open_files.h"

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

// The program raises its soft open-file limit at start; a program it starts
// gets the limit it was given, not the raised one.
TEST(Reexec, programs_started_get_the_open_file_limit_the_program_was_given) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max <= 150) GTEST_SKIP() << "hard limit too low here";
  rlimit given = before;
  given.rlim_cur = 150;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &given), 0);
  const auto raised = raise_open_file_limit();
  EXPECT_TRUE(!raised || *raised > 150);

  const auto out = std::filesystem::temp_directory_path() / ("ostrel-limit-" + std::to_string(::getpid()));
  pid_t pid = 0;
  ASSERT_FALSE(spawn_program({"sh", "-c", "ulimit -Sn > \"$0\"", out.string()}, pid));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string seen;
  std::ifstream(out) >> seen;
  std::filesystem::remove(out);
  EXPECT_EQ(seen, "150");
  // This process keeps its raised limit.
  EXPECT_EQ(open_file_limit(), raised);

  pid_t none = 0;
  EXPECT_EQ(spawn_program({"no-such-program-anywhere"}, none), std::make_error_code(std::errc::no_such_file_or_directory));
  ::setrlimit(RLIMIT_NOFILE, &before);
}

// Before the restart every descriptor is marked close-on-exec; without
// close_range the open ones are listed, so the work follows the descriptors
// open, not the open-file limit.
TEST(Reexec, descriptors_are_marked_close_on_exec_by_listing_the_open_ones) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= 1000) GTEST_SKIP() << "soft limit too low here";
  const int base = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(base, 0);
  const int high = ::fcntl(base, F_DUPFD, 1000);
  ASSERT_GE(high, 1000);
  const int stdin_flags = ::fcntl(0, F_GETFD);

  const auto listed = mark_listed_close_on_exec(3);
  ASSERT_TRUE(listed.has_value());
  EXPECT_LT(*listed, 1000u);
  EXPECT_NE(::fcntl(base, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(high, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(::fcntl(0, F_GETFD), stdin_flags);
  ::close(high);
  ::close(base);
}

}  // namespace
}  // namespace ostrel::platform

/*
 * Runs the log cleanup on real temporary folders and compares the names left behind with those
 * expected. make_seven fills a folder with seven dated logs and two other files, cleanup_old_logs
 * deletes down to a count, and names_in reads back what remains. Age is the modification time, not
 * the date in the name, so the tests set it by hand after the files are written. cleanup_logs
 * reports the same failures as text.
 */
#include "src/logging/log_cleanup.h"

#include <gtest/gtest.h>

#include "src/logging/logger.h"
#include "tests/logging/temp_dir.h"

namespace ostrel::logging {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Log files day1..day7 modified in that order (day1 oldest), listed in
// another order so that sorting matters, plus files that are not logs.
void make_seven(const fs::path& dir) {
  // Thirty days back keeps every stamp in the past: day1 is 29 days old and day7 is 23.
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
  for (int day : {4, 7, 1, 3, 6, 2, 5}) {
    const fs::path path = dir / fmt::format("ostrel.log.2025-01-0{}", day);
    write_file(path, "x\n");
    fs::last_write_time(path, base + std::chrono::hours(24 * day));
  }
  write_file(dir / "notes.txt", "old");
  // Older than every log, so it would be the first to go if cleanup chose by age alone.
  fs::last_write_time(dir / "notes.txt", base - std::chrono::hours(24 * 365));
  write_file(dir / "app.ostrel.log", "not ours either");
}

TEST(LogCleanup, keeps_the_newest_files_and_leaves_other_files) {
  struct Case {
    std::uint64_t keep;
    std::set<int> days_left;
  };
  const Case cases[] = {
      {5, {3, 4, 5, 6, 7}},
      {0, {}},
      {7, {1, 2, 3, 4, 5, 6, 7}},
      {10, {1, 2, 3, 4, 5, 6, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep);
    TempDir dir;
    make_seven(dir.path());
    // Cleanup deletes files, so each case fills a folder of its own. Keeping 5 of 7 removes day1
    // and day2, and a count above 7 removes nothing.
    ASSERT_TRUE(cleanup_old_logs(dir.path(), c.keep));
    std::set<std::string> expected{"notes.txt", "app.ostrel.log"};
    for (int day : c.days_left) expected.insert(fmt::format("ostrel.log.2025-01-0{}", day));
    EXPECT_EQ(names_in(dir.path()), expected);
  }
}

TEST(LogCleanup, a_missing_folder_is_success_and_stays_missing) {
  TempDir dir;
  EXPECT_TRUE(cleanup_old_logs(dir / "missing", 0));
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(LogCleanup, the_file_a_writer_has_open_is_never_deleted) {
  TempDir dir;
  make_seven(dir.path());
  LogConfig config;
  config.log_dir = dir.path();
  Logger::Options options;
  // The open file is dated before every other one, and made the oldest.
  options.clock = [] { return std::chrono::sys_days{std::chrono::year{2024} / 12 / 31}; };
  // The clock gives the open file its name. The logger lives to the end of the test, so the file
  // is still open while cleanup runs with a count of 0.
  auto logger = Logger::create(config, LogFilter::default_filter(), options);
  ASSERT_TRUE(logger);
  fs::last_write_time(dir / "ostrel.log.2024-12-31", fs::file_time_type::clock::now() - std::chrono::hours(24 * 300));

  ASSERT_TRUE(cleanup_old_logs(dir.path(), 0));
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"notes.txt", "app.ostrel.log", "ostrel.log.2024-12-31"}));
}

// Eight entries count as logs here, so keeping 5 means deleting three, oldest first. The folder is
// the oldest and fails at once, which leaves day1 and day2 in place: eight entries plus the two
// other files make the 10 expected.
TEST(LogCleanup, the_first_failed_deletion_stops_and_is_reported) {
  TempDir dir;
  make_seven(dir.path());
  // A folder with a log file's name, older than all: it cannot be unlinked.
  fs::create_directory(dir / "ostrel.log.dir");
  fs::last_write_time(dir / "ostrel.log.dir", fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));

  const auto result = cleanup_old_logs(dir.path(), 5);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Io);
  EXPECT_EQ(names_in(dir.path()).size(), 10u);  // nothing after the failure was deleted

  // The first call deleted nothing, so this one meets the same folder and fails in the same way.
  const auto command = cleanup_logs(dir.path(), 5);
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error(), "Failed to cleanup logs: Is a directory (os error 21)");
}

TEST(LogCleanup, a_log_folder_that_cannot_be_listed_fails_the_command) {
  TempDir dir;
  write_file(dir / "logs", "a file, not a folder");
  const auto result = cleanup_logs(dir / "logs", 5);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to cleanup logs: Not a directory (os error 20)");
  // A path that does not exist is success, unlike a path that exists but is not a folder.
  EXPECT_TRUE(cleanup_logs(dir / "missing", 5));
}

TEST(LogCommands, get_log_path_is_the_folder_as_text) {
  EXPECT_EQ(get_log_path("/data/io.ostrel.desktop/logs"), "/data/io.ostrel.desktop/logs");
  // The byte FF is not valid UTF-8 and comes out as the replacement character, EF BF BD.
  EXPECT_EQ(get_log_path(fs::path("/data/\xFFlogs")), "/data/\xEF\xBF\xBDlogs");
}

// Only the beginning of the name counts, with case respected. No separator is needed after the
// prefix, so ostrel.logs is a log too.
TEST(LogFileTest, names_beginning_with_the_prefix_are_logs) {
  TempDir dir;
  for (const char* name : {"ostrel.log", "ostrel.log.2025-01-01", "ostrel.logs", "x.ostrel.log", "OSTREL.LOG"}) {
    write_file(dir / name, "");
  }
  std::set<std::string> logs;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (is_log_file(entry)) logs.insert(entry.path().filename().string());
  }
  EXPECT_EQ(logs, (std::set<std::string>{"ostrel.log", "ostrel.log.2025-01-01", "ostrel.logs"}));
}

}  // namespace
}  // namespace ostrel::logging

/*
 * Drives the daily log writer with a clock set by hand and reads the files back from a temporary
 * folder. The clock's date picks the file, and a write after midnight moves to the next one
 * without another call to open. open returns an error value, so a false result means success.
 * Tests flush before reading a file whose writer is still alive.
 */
#include "src/logging/log_file_writer.h"

#include <gtest/gtest.h>

#include "tests/logging/temp_dir.h"

namespace ostrel::logging {
namespace {

using namespace std::chrono;
using testing::read_file;
using testing::TempDir;

TimePoint utc(int y, unsigned m, unsigned d, int h, int min, int s) {
  return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min} + seconds{s};
}

struct FakeClock {
  TimePoint now;
  // The returned function holds a pointer to this object, so a later change to now is seen by the
  // writer. The clock must outlive the writer and stay where it is, which is why tests declare it
  // first.
  Clock fn() {
    return [this] { return now; };
  }
};

TEST(DailyFileWriter, first_line_after_utc_midnight_goes_to_the_next_file) {
  TempDir dir;
  FakeClock clock{utc(2025, 1, 15, 23, 59, 59)};
  DailyFileWriter writer(dir.path(), clock.fn());
  ASSERT_FALSE(writer.open());
  writer.write("before\n");
  clock.now = utc(2025, 1, 16, 0, 0, 0);
  writer.write("after\n");
  writer.write("later\n");
  writer.flush();
  EXPECT_EQ(read_file(dir / "ostrel.log.2025-01-15"), "before\n");
  EXPECT_EQ(read_file(dir / "ostrel.log.2025-01-16"), "after\nlater\n");
  EXPECT_EQ(writer.current_path().filename(), "ostrel.log.2025-01-16");
}

TEST(DailyFileWriter, a_restart_on_the_same_day_appends) {
  TempDir dir;
  FakeClock clock{utc(2025, 3, 1, 10, 0, 0)};
  {
    DailyFileWriter first(dir.path(), clock.fn());
    ASSERT_FALSE(first.open());
    // No flush follows: the end of the block destroys the writer, and the line must have reached
    // the file by then.
    first.write("one\n");
  }
  clock.now = utc(2025, 3, 1, 22, 0, 0);
  DailyFileWriter second(dir.path(), clock.fn());
  ASSERT_FALSE(second.open());
  second.write("two\n");
  second.flush();
  EXPECT_EQ(read_file(dir / "ostrel.log.2025-03-01"), "one\ntwo\n");
}

TEST(DailyFileWriter, opening_creates_the_days_file_at_once) {
  TempDir dir;
  FakeClock clock{utc(2025, 12, 31, 23, 0, 0)};
  DailyFileWriter writer(dir.path(), clock.fn());
  ASSERT_FALSE(writer.open());
  // Nothing has been written yet, so open alone must have made the file.
  EXPECT_TRUE(std::filesystem::exists(dir / "ostrel.log.2025-12-31"));
}

TEST(DailyFileWriter, a_missing_folder_is_an_error) {
  TempDir dir;
  FakeClock clock{utc(2025, 1, 1, 0, 0, 0)};
  DailyFileWriter writer(dir / "missing", clock.fn());
  // True means an error here: the writer does not create its folder.
  EXPECT_TRUE(writer.open());
}

// The final line takes 5 bytes, and these count towards the cap.
SizeCap cap_of(std::uint64_t max_bytes) {
  return {max_bytes, [](TimePoint) { return std::string("FULL\n"); }};
}

TEST(DailyFileWriter, a_file_stops_at_its_cap_with_one_final_line) {
  TempDir dir;
  FakeClock clock{utc(2025, 1, 15, 10, 0, 0)};
  DailyFileWriter writer(dir.path(), clock.fn(), cap_of(20));
  ASSERT_FALSE(writer.open());
  // Each line is 5 bytes. After three the file holds 15, and a fourth would make 20 and leave no
  // room for the final line, so that is written instead and the other writes are dropped.
  for (int i = 0; i < 100; ++i) writer.write("line\n");
  writer.flush();
  // Three lines leave room for the final line; the fourth does not fit.
  EXPECT_EQ(read_file(dir / "ostrel.log.2025-01-15"), "line\nline\nline\nFULL\n");
  // The next day's file starts empty and takes lines again.
  clock.now = utc(2025, 1, 16, 0, 0, 1);
  writer.write("next\n");
  writer.flush();
  EXPECT_EQ(read_file(dir / "ostrel.log.2025-01-16"), "next\n");
}

TEST(DailyFileWriter, a_restart_counts_what_the_file_already_holds) {
  TempDir dir;
  // These 15 bytes leave room for the final line alone. A writer that counted from zero would
  // append both lines below.
  testing::write_file(dir / "ostrel.log.2025-01-15", "0123456789abcd\n");
  FakeClock clock{utc(2025, 1, 15, 10, 0, 0)};
  DailyFileWriter writer(dir.path(), clock.fn(), cap_of(20));
  ASSERT_FALSE(writer.open());
  writer.write("line\n");
  writer.write("line\n");
  writer.flush();
  EXPECT_EQ(read_file(dir / "ostrel.log.2025-01-15"), "0123456789abcd\nFULL\n");
}

}  // namespace
}  // namespace ostrel::logging

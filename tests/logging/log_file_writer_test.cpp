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
  EXPECT_TRUE(std::filesystem::exists(dir / "ostrel.log.2025-12-31"));
}

TEST(DailyFileWriter, a_missing_folder_is_an_error) {
  TempDir dir;
  FakeClock clock{utc(2025, 1, 1, 0, 0, 0)};
  DailyFileWriter writer(dir / "missing", clock.fn());
  EXPECT_TRUE(writer.open());
}

}  // namespace
}  // namespace ostrel::logging

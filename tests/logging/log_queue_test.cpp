/*
 * Checks the bounded line queue alone, then the asynchronous writer that takes lines from several
 * threads into a daily file. The queue tests run on one thread, so their counts are exact. The
 * writer test joins its threads, flushes, and reads the file back.
 */
#include "src/logging/log_queue.h"

#include <gtest/gtest.h>

#include "tests/logging/temp_dir.h"

namespace ostrel::logging {
namespace {

using testing::read_file;
using testing::TempDir;

TEST(LineQueue, a_full_queue_drops_new_lines_and_keeps_the_old) {
  LineQueue queue(3);
  for (int i = 0; i < 5; ++i) queue.try_push("line " + std::to_string(i));
  EXPECT_EQ(queue.accepted(), 3u);
  EXPECT_EQ(queue.dropped(), 2u);
  std::vector<std::string> out;
  ASSERT_TRUE(queue.take_all(out));
  EXPECT_EQ(out, (std::vector<std::string>{"line 0", "line 1", "line 2"}));
  // Taking makes room again.
  EXPECT_TRUE(queue.try_push("line 5"));
}

TEST(LineQueue, closing_hands_out_what_is_left_then_ends) {
  LineQueue queue(10);
  queue.try_push("a");
  queue.close();
  EXPECT_FALSE(queue.try_push("b"));
  std::vector<std::string> out;
  ASSERT_TRUE(queue.take_all(out));
  EXPECT_EQ(out, std::vector<std::string>{"a"});
  EXPECT_FALSE(queue.take_all(out));
  EXPECT_TRUE(out.empty());
}

TEST(AsyncLineWriter, lines_from_many_threads_all_reach_the_file) {
  TempDir dir;
  const TimePoint fixed = std::chrono::sys_days{std::chrono::year{2025} / 6 / 1};
  // The fixed clock keeps the run on one day, so no midnight can split the lines over two files.
  auto file = std::make_unique<DailyFileWriter>(dir.path(), [fixed] { return fixed; });
  ASSERT_FALSE(file->open());
  // The path must be read before the file object is moved into the writer.
  const auto path = file->current_path();
  AsyncLineWriter writer(std::move(file), 100'000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&writer, t] {
      for (int i = 0; i < 1000; ++i) writer.submit(fmt::format("{} {}\n", t, i));
    });
  }
  for (auto& th : threads) th.join();
  // The threads are joined first, so the flush comes after all 4000 submits.
  writer.flush();
  const std::string text = read_file(path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4000);
  EXPECT_NE(text.find("3 999\n"), std::string::npos);
  EXPECT_EQ(writer.dropped(), 0u);
}

}  // namespace
}  // namespace ostrel::logging

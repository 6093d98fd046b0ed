/*
 * Runs the whole logger against a temporary folder: create it from a config, log through the
 * filter, flush, then read the day's file back as JSON. The clock is fixed, which makes the file
 * name known beforehand. Reading before flush() could miss lines still on their way to the file.
 * The tests also cover folder creation, its failure, and the size limit of a day's file.
 */
#include "src/logging/logger.h"

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/logging/temp_dir.h"

namespace ostrel::logging {
namespace {

using namespace std::chrono;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Fixes the date in the file name, ostrel.log.2025-01-15; noon is far from either midnight.
const TimePoint kDay = sys_days{year{2025} / 1 / 15} + hours{12};

std::unique_ptr<Logger> make_logger(const std::filesystem::path& dir,
                                    std::uint64_t max_file_bytes = kMaxLogFileBytes) {
  LogConfig config;
  config.log_dir = dir;
  Logger::Options options;
  options.clock = [] { return kDay; };
  options.max_file_bytes = max_file_bytes;
  auto logger = Logger::create(config, LogFilter::default_filter(), options);
  // A failure is recorded with its text and nullptr is returned, so callers need ASSERT_TRUE
  // before they use the logger.
  EXPECT_TRUE(logger) << (logger ? "" : logger.error().text);
  return logger ? std::move(*logger) : nullptr;
}

// Logs through the filter, as the macros do.
void log(Logger& logger, Level level, std::string_view target, std::string_view message) {
  if (logger.enabled(level, target)) logger.log(level, target, __FILE__, __LINE__, message, {});
}

std::vector<nlohmann::json> lines_of(const std::filesystem::path& file) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(read_file(file));
  // parse() throws on a line that is not whole JSON, so a line cut in the middle fails the test.
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

TEST(Logger, writes_filtered_json_lines_to_the_days_file) {
  TempDir dir;
  auto logger = make_logger(dir / "logs");
  ASSERT_TRUE(logger);
  // The default filter is expected to pass debug lines for p2p but not for db, and info lines for
  // db but not for libp2p_swarm. Two of these four lines are therefore written, in the order they
  // were logged.
  log(*logger, Level::Debug, "ostrel_lib::p2p::network", "p2p debug");
  log(*logger, Level::Debug, "ostrel_lib::db::connection", "db debug");
  log(*logger, Level::Info, "libp2p_swarm", "swarm info");
  log(*logger, Level::Info, "ostrel_lib::db::connection", "db info");
  logger->flush();
  const auto lines = lines_of(dir / "logs" / "ostrel.log.2025-01-15");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["fields"]["message"], "p2p debug");
  EXPECT_EQ(lines[0]["level"], "DEBUG");
  EXPECT_EQ(lines[1]["fields"]["message"], "db info");
  EXPECT_EQ(lines[1]["target"], "ostrel_lib::db::connection");
}

TEST(Logger, creates_the_log_folder_with_its_parents) {
  TempDir dir;
  auto logger = make_logger(dir / "a" / "b" / "logs");
  ASSERT_TRUE(logger);
  EXPECT_TRUE(std::filesystem::exists(dir / "a" / "b" / "logs" / "ostrel.log.2025-01-15"));
}

TEST(Logger, an_uncreatable_log_folder_is_the_fatal_error) {
  TempDir dir;
  write_file(dir / "file", "x");
  LogConfig config;
  // A regular file stands where a parent folder is needed, so creating the folder fails with
  // ENOTDIR, which is error 20 on Linux.
  config.log_dir = dir / "file" / "logs";
  auto logger = Logger::create(config, LogFilter::default_filter(), {});
  ASSERT_FALSE(logger);
  EXPECT_EQ(logger.error().text, "Failed to create log directory: Not a directory (os error 20)");
}

TEST(Logger, a_full_days_file_ends_with_a_json_line_saying_so) {
  TempDir dir;
  auto logger = make_logger(dir.path(), 4096);
  ASSERT_TRUE(logger);
  // Even if a line held just the five letters of its message, 1000 of them would pass 4096 bytes.
  for (int i = 0; i < 1000; ++i) log(*logger, Level::Info, "ostrel_lib::p2p::network", "flood");
  logger->flush();
  const auto file = dir / "ostrel.log.2025-01-15";
  // The closing notice counts towards the limit too, so room for it has to be kept before the file
  // is full.
  EXPECT_LE(std::filesystem::file_size(file), 4096u);
  const auto lines = lines_of(file);
  ASSERT_GT(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2]["fields"]["message"], "flood");
  EXPECT_EQ(lines.back()["level"], "WARN");
  EXPECT_EQ(lines.back()["fields"]["message"],
            "The log file reached its size limit of 4096 bytes; later lines of this day are left out");
}

}  // namespace
}  // namespace ostrel::logging

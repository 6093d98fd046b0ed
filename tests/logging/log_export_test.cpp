/*
 * Checks the text export of the logs: which files and lines it takes, how it hides sensitive text,
 * and how it writes the time. The fixture gives each test an empty folder; a test writes log files
 * there, calls export_text and compares what body leaves after the header. redact and
 * format_export_time are also tested directly, without a folder. The large-file test ties the two
 * together by using redact on the whole content as the reference for the export.
 */
#include "src/logging/log_export.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include <fmt/format.h>

namespace ostrel::logging {
namespace {
namespace fs = std::filesystem;

class LogExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("ostrel-export-{}-{}", ::getpid(), counter_++);
    // A process id can come round again, so a folder left by an earlier run is cleared first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  std::string export_text() {
    // A failed export is recorded as a test failure here, and the caller gets empty text in place
    // of a value.
    auto r = export_logs_text(dir_);
    EXPECT_TRUE(r);
    return r ? *r : std::string();
  }
  // The text after the header (title, time, platform lines, rule, blank line).
  static std::string body(const std::string& text) {
    auto rule = text.find("========================\n\n");
    // 26 is the length of the text searched for: 24 equals signs and two newlines. The title line
    // has only three equals signs in a row, so the search does not stop there.
    return text.substr(rule + 26);
  }

  fs::path dir_;
  // Shared by the whole class because each test runs on a new fixture object; an ordinary member
  // would start at 0 every time and give the same folder name again.
  static inline int counter_ = 0;
};

// A missing folder is not an error. It gets the closing note, which a folder that exists but holds
// no logs does not.
TEST_F(LogExportTest, missing_folder_gives_header_and_note) {
  auto r = export_logs_text(dir_ / "absent");
  ASSERT_TRUE(r);
  const std::string& t = *r;
  EXPECT_TRUE(t.starts_with("=== Ostrel Log Export ===\nExport Time: ")) << t;
  EXPECT_NE(t.find(" UTC\nOS: linux\nArch: "), std::string::npos) << t;
  EXPECT_TRUE(t.ends_with("\n========================\n\nNo log files found.\n")) << t;
}

TEST_F(LogExportTest, folder_without_log_files_gives_header_only) {
  write("notes.txt", "password: x\n");
  EXPECT_EQ(body(export_text()), "");
}

// Names and write times rise together here, so the test does not show which of them decides what
// is newest.
TEST_F(LogExportTest, three_newest_files_newest_first_with_full_paths) {
  for (int day = 1; day <= 5; ++day) {
    write(fmt::format("ostrel.log.2025-01-0{}", day), fmt::format("day {}\n", day));
  }
  std::string expected;
  for (int day : {5, 4, 3}) {
    expected += fmt::format("\n--- {} ---\nday {}\n", (dir_ / fmt::format("ostrel.log.2025-01-0{}", day)).string(), day);
  }
  EXPECT_EQ(body(export_text()), expected);
}

TEST_F(LogExportTest, keeps_the_last_thousand_lines_and_drops_carriage_returns) {
  std::string big, small;
  for (int i = 0; i < 1500; ++i) big += fmt::format("line {}\r\n", i);
  for (int i = 0; i < 10; ++i) small += fmt::format("small {}\n", i);
  write("ostrel.log.2025-01-01", small);
  write("ostrel.log.2025-01-02", big);
  std::string text = body(export_text());
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find("line 499\n"), std::string::npos);
  EXPECT_NE(text.find("\nline 500\n"), std::string::npos);
  EXPECT_TRUE(text.find("line 1499\n\n--- ") != std::string::npos);
  EXPECT_TRUE(text.ends_with("small 0\nsmall 1\nsmall 2\nsmall 3\nsmall 4\nsmall 5\nsmall 6\nsmall 7\nsmall 8\nsmall 9\n"));
}

// A match runs from the key word up to the next comma, closing bracket or closing brace, which is
// kept, or else to the end of the text. Quotes and newlines do not stop it, so the JSON case loses
// the quote that closed its message. The key word itself is written back in lower case.
TEST(Redact, rules) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"json_line",
       R"({"fields":{"message":"Password is hunter2"},"target":"x"})",
       R"({"fields":{"message":"password: [REDACTED]},"target":"x"})"},
      {"stops_at_bracket", "[secret=abc] tail", "[secret: [REDACTED]] tail"},
      {"inside_a_longer_word", "the secretary, ok", "the secret: [REDACTED], ok"},
      {"each_rule", "passphrase=a,private_key=b,secret=c,password=d,encryption_key=e",
       "passphrase: [REDACTED],private_key: [REDACTED],secret: [REDACTED],password: [REDACTED],encryption_key: "
       "[REDACTED]"},
      {"any_case", "PASSPHRASE x}", "passphrase: [REDACTED]}"},
      {"runs_over_lines_to_the_end", "a\npassword one\ntwo\nthree", "a\npassword: [REDACTED]"},
      {"no_key_word", "plain, text\n", "plain, text\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact(c.in), c.out);
  }
}

TEST_F(LogExportTest, invalid_utf8_is_decoded_lossily) {
  write("ostrel.log.2025-01-01", "ok \xff\xfe bytes\n");
  EXPECT_EQ(body(export_text()),
            fmt::format("\n--- {} ---\nok \xEF\xBF\xBD\xEF\xBF\xBD bytes\n", (dir_ / "ostrel.log.2025-01-01").string()));
}

// A file far larger than the first read window: the export must equal the
// last thousand lines of the whole file redacted at once, also when a
// redaction run crosses many lines near the window's start.
TEST_F(LogExportTest, tail_of_a_large_file_matches_redacting_the_whole_file) {
  // The fixed seed gives the same content on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string content;
  int n = 0;
  while (content.size() < 3 * 1024 * 1024) {
    int kind = static_cast<int>(rng() % 20);
    if (kind == 0) {
      content += fmt::format("secret starts at {} and runs\n", n);  // no terminator: joins the next lines
    } else {
      // The first comma here ends a run begun on an earlier line. A secret line followed by
      // {"n":5,"fields":...} becomes the single line secret: [REDACTED],"fields":..., so redacted
      // text has fewer lines than the file and the tail must be counted after redaction.
      content += fmt::format(R"({{"n":{},"fields":{{"message":"value {}"}}}})", n, rng() % 1000) + "\n";
    }
    ++n;
  }
  write("ostrel.log.2025-02-01", content);

  std::string whole = redact(content);
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < whole.size()) {
    auto nl = whole.find('\n', pos);
    lines.push_back(whole.substr(pos, nl - pos));
    pos = nl + 1;
  }
  std::string expected = fmt::format("\n--- {} ---\n", (dir_ / "ostrel.log.2025-02-01").string());
  // Three megabytes of such short lines give tens of thousands of lines, so the subtraction cannot
  // wrap below zero.
  for (std::size_t i = lines.size() - kExportTailLines; i < lines.size(); ++i) expected += lines[i] + "\n";
  EXPECT_EQ(body(export_text()), expected);
}

TEST(ExportTime, fraction_uses_the_fewest_exact_digits) {
  using std::chrono::nanoseconds;
  const std::int64_t base = 1736899200LL * 1000000000LL;  // 2025-01-15 00:00:00 UTC
  EXPECT_EQ(format_export_time(nanoseconds(base)), "2025-01-15 00:00:00 UTC");
  EXPECT_EQ(format_export_time(nanoseconds(base + 500000000)), "2025-01-15 00:00:00.500 UTC");
  EXPECT_EQ(format_export_time(nanoseconds(base + 1000)), "2025-01-15 00:00:00.000001 UTC");
  EXPECT_EQ(format_export_time(nanoseconds(base + 7)), "2025-01-15 00:00:00.000000007 UTC");
}

}  // namespace
}  // namespace ostrel::logging

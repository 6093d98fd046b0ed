// The daily log file: "ostrel.log.YYYY-MM-DD" in the log folder, the date in
// UTC. Lines are appended; the first line written after a UTC midnight goes
// to the new date's file. A file stops growing at its size cap: the first line
// that does not fit is replaced by the cap's final line, and later lines of
// that day are dropped. Used by the one writer thread only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "src/logging/log.h"
#include "src/logging/log_line.h"

namespace ostrel::logging {

using Clock = std::function<TimePoint()>;

struct SizeCap {
  std::uint64_t max_bytes = kMaxLogFileBytes;
  // The line that ends a full file; none when empty.
  std::function<std::string(TimePoint)> final_line;
};

class DailyFileWriter {
 public:
  DailyFileWriter(std::filesystem::path dir, Clock clock, SizeCap cap = {});
  ~DailyFileWriter();
  DailyFileWriter(const DailyFileWriter&) = delete;
  DailyFileWriter& operator=(const DailyFileWriter&) = delete;

  // Opens (creating when missing) the file of the clock's current day.
  std::error_code open();
  // Appends `line` to the file of the clock's current day, switching files
  // at a date change. When the new day's file cannot be opened the line goes
  // to the file already open (the switch is tried again the next day).
  void write(std::string_view line);
  void flush();

  const std::filesystem::path& current_path() const { return path_; }

 private:
  std::error_code switch_to(std::int64_t day);
  void append(std::string_view line);

  std::filesystem::path dir_;
  Clock clock_;
  std::int64_t day_ = 0;  // days since 1970-01-01 (UTC) of the open file
  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
  SizeCap cap_;
  std::uint64_t reserve_ = 0;  // room kept for the final line
  std::uint64_t bytes_ = 0;    // size of the open file
  bool full_ = false;          // the open file reached the cap
  std::int64_t failed_day_ = -1;  // the day whose file could not be opened, reported once
};

// The log files some writer of this process holds open. Cleanup holds the lock
// while it decides and deletes, so a file is never deleted between a writer
// choosing it and opening it.
std::unique_lock<std::mutex> lock_open_log_files();
// Whether `path` is one of the open log files; the caller holds the lock.
bool is_open_log_file(const std::filesystem::path& path);

}  // namespace ostrel::logging

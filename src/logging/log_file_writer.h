// The daily log file: "ostrel.log.YYYY-MM-DD" in the log folder, the date in
// UTC. Lines are appended; the first line written after a UTC midnight goes
// to the new date's file. Used by the one writer thread only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "src/logging/log_line.h"

namespace ostrel::logging {

using Clock = std::function<TimePoint()>;

class DailyFileWriter {
 public:
  DailyFileWriter(std::filesystem::path dir, Clock clock);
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

  std::filesystem::path dir_;
  Clock clock_;
  std::int64_t day_ = 0;  // days since 1970-01-01 (UTC) of the open file
  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
  std::int64_t failed_day_ = -1;  // the day whose file could not be opened, reported once
};

// The log files some writer of this process holds open. Cleanup holds the lock
// while it decides and deletes, so a file is never deleted between a writer
// choosing it and opening it.
std::unique_lock<std::mutex> lock_open_log_files();
// Whether `path` is one of the open log files; the caller holds the lock.
bool is_open_log_file(const std::filesystem::path& path);

}  // namespace ostrel::logging

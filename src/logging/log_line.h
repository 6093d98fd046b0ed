// The text of one log line, built on the thread that logs.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "src/logging/log.h"

namespace ostrel::logging {

using TimePoint = std::chrono::system_clock::time_point;

struct LogEvent {
  TimePoint time;
  Level level;
  std::string_view target;
  std::string_view file;  // as the compiler gave it; shortened to the source tree
  int line = 0;
  std::string_view message;
  const Fields* fields = nullptr;
};

std::string_view level_name(Level level);  // "ERROR" ... "TRACE"

// "2025-01-15T08:30:00.123456Z" (UTC, microseconds).
std::string format_timestamp(TimePoint time);
void append_timestamp(std::string& out, TimePoint time);
// "2025-01-15" (the UTC date that names the day's file).
std::string format_date(TimePoint time);

// A source path relative to the project root ("src/db/connection.cpp") when it
// lies inside the tree this program was built from, else unchanged.
std::string_view source_relative(std::string_view file);

// {"timestamp","level","fields":{"message",...},"target","filename","line_number"}
// and a line feed. Invalid UTF-8 in any text becomes U+FFFD.
std::string format_json_line(const LogEvent& event);

// Time, level, target, file:line, message and fields; with colour codes when
// `colour`. `with_location` false leaves out the file and line.
std::string format_plain_line(const LogEvent& event, bool colour, bool with_location);

// Appends `s` as a JSON string (quoted, escaped, invalid UTF-8 replaced).
void append_json_string(std::string& out, std::string_view s);

}  // namespace ostrel::logging

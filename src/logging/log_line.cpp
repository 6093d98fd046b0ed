/*
 * Turns a log event into one finished piece of text, as JSON or as plain text, ending in a line
 * feed. Both formatters append to one reserved string and share the helpers for the timestamp, the
 * level name and the source path. Times are split into UTC calendar parts first. The only state
 * kept between calls is the source root, worked out once.
 */
#include "src/logging/log_line.h"

#include <fmt/format.h>

#include "src/codec/utf8.h"

namespace ostrel::logging {
namespace {

struct Civil {
  int year;
  unsigned month, day, hour, minute, second, micros;
};

// Digits below a microsecond are cut, not rounded. Rounding down to the day keeps the time of day
// from going negative before 1970: one second before the epoch gives 1969-12-31 and 23:59:59.
Civil to_civil(TimePoint time) {
  using namespace std::chrono;
  const auto us = time_point_cast<microseconds>(time);
  const auto day = floor<days>(us);
  const year_month_day ymd{day};
  const hh_mm_ss hms{us - day};
  return Civil{static_cast<int>(ymd.year()),
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               static_cast<unsigned>(hms.hours().count()),
               static_cast<unsigned>(hms.minutes().count()),
               static_cast<unsigned>(hms.seconds().count()),
               static_cast<unsigned>(hms.subseconds().count())};
}

// The folder this program's sources live in, taken from this file's own path.
std::string_view source_root() {
  static const std::string_view root = [] {
    std::string_view self = __FILE__;
    // Must match this file's place in the tree. A path of "/work/src/logging/log_line.cpp" gives
    // the root "/work/"; after a move or rename the root would be empty and paths would stay
    // unshortened.
    constexpr std::string_view kSelf = "src/logging/log_line.cpp";
    if (self.size() >= kSelf.size() && self.substr(self.size() - kSelf.size()) == kSelf) {
      return self.substr(0, self.size() - kSelf.size());
    }
    return std::string_view{};
  }();
  return root;
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

std::string format_timestamp(TimePoint time) {
  std::string out;
  append_timestamp(out, time);
  return out;
}

void append_timestamp(std::string& out, TimePoint time) {
  const Civil c = to_civil(time);
  // The fixed buffer below has room for exactly four year digits and no sign, so other years take
  // the general formatter.
  if (c.year < 0 || c.year > 9999) {
    out += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", c.year, c.month, c.day, c.hour, c.minute,
                       c.second, c.micros);
    return;
  }
  // 19 characters of date and time, the dot, 6 digits and the 'Z' make 27. There is no terminating
  // null, so the append passes the size.
  char buf[27];
  auto put = [&buf](int at, unsigned value, int width) {
    // Fills from the right and pads with zeros: put(5, 3, 2) writes '3' at index 6, then '0' at
    // index 5.
    for (int i = width - 1; i >= 0; --i) {
      buf[at + i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
  };
  put(0, static_cast<unsigned>(c.year), 4);
  buf[4] = '-';
  put(5, c.month, 2);
  buf[7] = '-';
  put(8, c.day, 2);
  buf[10] = 'T';
  put(11, c.hour, 2);
  buf[13] = ':';
  put(14, c.minute, 2);
  buf[16] = ':';
  put(17, c.second, 2);
  buf[19] = '.';
  put(20, c.micros, 6);
  buf[26] = 'Z';
  out.append(buf, sizeof buf);
}

std::string format_date(TimePoint time) {
  const Civil c = to_civil(time);
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

std::string_view source_relative(std::string_view file) {
  const std::string_view root = source_root();
  // The root ends in its slash, so "/work2/a.cpp" does not match "/work/". The size test keeps the
  // result from being empty.
  if (!root.empty() && file.size() > root.size() && file.substr(0, root.size()) == root) {
    return file.substr(root.size());
  }
  return file;
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!s.empty()) {
    // Copy the run of characters that need no escape in one go.
    std::size_t run = 0;
    while (run < s.size()) {
      const auto b = static_cast<unsigned char>(s[run]);
      // Bytes from 0x80 up stop the run because they must be checked as UTF-8 before they are
      // copied.
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
      ++run;
    }
    if (run > 0) {
      out.append(s.substr(0, run));
      s.remove_prefix(run);
      continue;
    }
    const auto c = static_cast<unsigned char>(s.front());
    if (c >= 0x80) {
      const std::size_t n = codec::utf8_sequence_length(s);
      // One U+FFFD stands for the whole invalid stretch. The length skipped must be at least 1, or
      // the loop would not advance.
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        s.remove_prefix(codec::utf8_invalid_length(s));
        continue;
      }
      out.append(s.substr(0, n));
      s.remove_prefix(n);
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    s.remove_prefix(1);
  }
  out += '"';
}

std::string format_json_line(const LogEvent& e) {
  std::string out;
  // Only an estimate to save reallocations; escapes and fields may still make the string grow.
  out.reserve(160 + e.message.size() + e.target.size());
  out += "{\"timestamp\":\"";
  append_timestamp(out, e.time);
  out += "\",\"level\":\"";
  out += level_name(e.level);
  out += "\",\"fields\":{\"message\":";
  // Line feeds in the message are escaped here, which keeps one event on one physical line.
  append_json_string(out, e.message);
  if (e.fields != nullptr) {
    // Fields sit beside the message in the same object, in container order, and their values are
    // written as JSON strings even when they look like numbers.
    for (const auto& [key, value] : *e.fields) {
      out += ',';
      append_json_string(out, key);
      out += ':';
      append_json_string(out, value);
    }
  }
  out += "},\"target\":";
  append_json_string(out, e.target);
  out += ",\"filename\":";
  append_json_string(out, source_relative(e.file));
  out += ",\"line_number\":";
  out += std::to_string(e.line);
  out += "}\n";
  return out;
}

std::string format_plain_line(const LogEvent& e, bool colour, bool with_location) {
  std::string out;
  out.reserve(96 + e.message.size());
  append_timestamp(out, e.time);
  out += ' ';
  const std::string_view name = level_name(e.level);
  if (colour) out += level_colour(e.level);
  // Right-aligns the name in five columns: WARN gets one space and ERROR none. A name longer than
  // five characters would make the unsigned count wrap.
  out.append(5 - name.size(), ' ');
  out += name;
  if (colour) out += "\x1b[0m";
  out += ' ';
  // Dims the target and the location; the reset further down comes before the message, which keeps
  // the terminal's normal style.
  if (colour) out += "\x1b[2m";
  out += e.target;
  out += ':';
  if (with_location) {
    out += ' ';
    out += source_relative(e.file);
    out += ':';
    out += std::to_string(e.line);
    out += ':';
  }
  if (colour) out += "\x1b[0m";
  out += ' ';
  out += codec::to_utf8_lossy(e.message);
  if (e.fields != nullptr) {
    for (const auto& [key, value] : *e.fields) {
      out += ' ';
      out += key;
      out += '=';
      out += codec::to_utf8_lossy(value);
    }
  }
  out += '\n';
  return out;
}

}  // namespace ostrel::logging

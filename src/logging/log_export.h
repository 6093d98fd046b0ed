// The redacted log export: a short header, then the tail of each of the three
// newest log files with every value after a sensitive key word (passphrase,
// private key, secret, password, encryption key) replaced by a marker.
// Nothing is written to disk.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "src/app/app_error.h"

namespace ostrel::logging {

// Lines kept from the end of each exported file.
inline constexpr std::size_t kExportTailLines = 1000;
// Files exported, newest first.
inline constexpr std::size_t kExportFiles = 3;

// The export text of the log folder, or the I/O error of listing it or of
// reading a chosen file. Only the tail of each file is read; bytes that are
// not valid UTF-8 are decoded as U+FFFD.
boost::system::result<std::string, IoError> export_logs_text(const std::filesystem::path& folder);

// Applies the five redaction rules, in order, to `text`.
std::string redact(std::string text);

// "YYYY-MM-DD HH:MM:SS[.fff|.ffffff|.fffffffff] UTC" for a time since the epoch.
std::string format_export_time(std::chrono::nanoseconds since_epoch);

}  // namespace ostrel::logging

// Deleting old log files, and the two synchronous log commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <boost/system/result.hpp>

#include "src/app/app_error.h"

namespace ostrel::logging {

// Whether a folder entry is a log file: its name begins with "ostrel.log".
bool is_log_file(const std::filesystem::directory_entry& entry);

// Deletes all but the `keep` most recently modified log files of `folder`,
// oldest first. A missing folder is success. Fails with the I/O error of
// listing the folder or of the first deletion that fails; files deleted
// before it stay deleted. A file a log writer of this process has open is
// never deleted.
Result<void> cleanup_old_logs(const std::filesystem::path& folder, std::uint64_t keep);

// Command cleanup_logs {maxFiles}: the error is the plain text
// "Failed to cleanup logs: " followed by the I/O error's text.
boost::system::result<void, std::string> cleanup_logs(const std::filesystem::path& log_dir,
                                                      std::uint64_t max_files);

// Command get_log_path: the log folder as text, invalid UTF-8 replaced.
std::string get_log_path(const std::filesystem::path& log_dir);

}  // namespace ostrel::logging

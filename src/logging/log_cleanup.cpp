/*
 * Lists a log folder, orders the matching files by modification time and unlinks the oldest until
 * the requested number is left. The deletion step shares a lock and a list of open paths with the
 * log writers. The command wrapper runs the same cleanup and turns its I/O error into plain text.
 */
#include "src/logging/log_cleanup.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "src/codec/utf8.h"
#include "src/logging/log.h"
#include "src/logging/log_file_writer.h"

namespace ostrel::logging {
namespace fs = std::filesystem;

bool is_log_file(const fs::directory_entry& entry) {
  return entry.path().filename().native().starts_with(kLogFilePrefix);
}

Result<void> cleanup_old_logs(const fs::path& folder, std::uint64_t keep) {
  std::error_code ec;
  (void)fs::status(folder, ec);
  if (ec) return {};  // no folder, nothing to delete

  struct LogFile {
    fs::path path;
    fs::file_time_type modified;
  };
  std::vector<LogFile> files;
  fs::directory_iterator it(folder, ec);
  if (ec) return AppError::io(IoError::from(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return AppError::io(IoError::from(ec));
    if (!is_log_file(*it)) continue;
    std::error_code entry_ec;
    const auto modified = it->last_write_time(entry_ec);
    if (entry_ec) continue;  // unreadable entries are skipped
    files.push_back({it->path(), modified});
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before the
  // check inside it runs.
  if (ec) return AppError::io(IoError::from(ec));

  std::stable_sort(files.begin(), files.end(),
                   [](const LogFile& a, const LogFile& b) { return a.modified < b.modified; });
  if (files.size() <= keep) return {};
  // Cannot wrap after the early return above: 10 files with keep 7 give 3, so indexes 0 to 2 are
  // candidates.
  const std::size_t excess = files.size() - static_cast<std::size_t>(keep);

  // Held through the whole loop, so no writer can claim a file between the check and the unlink.
  const auto lock = lock_open_log_files();
  for (std::size_t i = 0; i < excess; ++i) {
    if (is_open_log_file(files[i].path)) continue;
    // unlink, like the file removal it stands for: a folder is not removed.
    if (::unlink(files[i].path.c_str()) != 0) return AppError::io(IoError::from_errno(errno));
  }
  return {};
}

boost::system::result<void, std::string> cleanup_logs(const fs::path& log_dir, std::uint64_t max_files) {
  auto result = cleanup_old_logs(log_dir, max_files);
  if (!result) return "Failed to cleanup logs: " + result.error().text();
  return {};
}

std::string get_log_path(const fs::path& log_dir) { return codec::to_utf8_lossy(log_dir.native()); }

}  // namespace ostrel::logging

/*
 * Appends log lines to one file per UTC day and keeps a process-wide list of the paths held open,
 * which cleanup consults under the list's mutex. A path joins the list before its file is opened
 * and leaves it after the file is closed. Each write reads the clock, switches files if the day
 * has changed, then applies the size cap.
 */
#include "src/logging/log_file_writer.h"

#include <algorithm>
#include <cerrno>
#include <vector>

namespace ostrel::logging {
namespace {

namespace fs = std::filesystem;

struct OpenFiles {
  std::mutex mutex;
  std::vector<fs::path> paths;
};

// Never destroyed: the writer thread may still use it while the process exits.
OpenFiles& open_files() {
  static OpenFiles* files = new OpenFiles;
  return *files;
}

void register_open(const fs::path& path) { open_files().paths.push_back(path); }

// Removes a single entry, so another claim on the same path stays listed. The caller holds the
// lock, as for register_open.
void unregister_open(const fs::path& path) {
  auto& paths = open_files().paths;
  const auto it = std::find(paths.begin(), paths.end(), path);
  if (it != paths.end()) paths.erase(it);
}

std::int64_t day_of(TimePoint time) {
  return std::chrono::floor<std::chrono::days>(time).time_since_epoch().count();
}

}  // namespace

std::unique_lock<std::mutex> lock_open_log_files() { return std::unique_lock(open_files().mutex); }

// Compares the files themselves rather than the spelling of their paths, so a relative path
// matches its absolute form. A pair that cannot be compared counts as no match.
bool is_open_log_file(const fs::path& path) {
  for (const auto& open : open_files().paths) {
    std::error_code ec;
    if (fs::equivalent(path, open, ec)) return true;
  }
  return false;
}

DailyFileWriter::DailyFileWriter(fs::path dir, Clock clock, SizeCap cap)
    : dir_(std::move(dir)), clock_(std::move(clock)), cap_(std::move(cap)) {
  // The final line has a fixed shape, so one sample gives its size.
  if (cap_.final_line) reserve_ = cap_.final_line(clock_()).size();
}

DailyFileWriter::~DailyFileWriter() {
  if (file_ != nullptr) {
    std::fclose(file_);
    auto lock = lock_open_log_files();
    unregister_open(path_);
  }
}

std::error_code DailyFileWriter::open() { return switch_to(day_of(clock_())); }

// The members change only once the new file is open, so a failure leaves the old file in use.
std::error_code DailyFileWriter::switch_to(std::int64_t day) {
  const TimePoint midnight{std::chrono::days(day)};
  fs::path path = fs::absolute(dir_) / (std::string(kLogFilePrefix) + "." + format_date(midnight));
  // Claim the name before the file exists, so cleanup never sees it unclaimed.
  {
    auto lock = lock_open_log_files();
    register_open(path);
  }
  std::FILE* file = std::fopen(path.c_str(), "a");
  if (file == nullptr) {
    // Saved first, because taking the lock may change errno.
    const int err = errno;
    auto lock = lock_open_log_files();
    unregister_open(path);
    return std::error_code(err, std::generic_category());
  }
  if (file_ != nullptr) {
    std::fclose(file_);
    auto lock = lock_open_log_files();
    unregister_open(path_);
  }
  file_ = file;
  std::error_code size_ec;
  // Counts bytes already in the file, so the cap spans restarts. The old handle is closed by now,
  // so its buffered bytes count if the same file is reopened.
  const auto size = fs::file_size(path, size_ec);
  bytes_ = size_ec ? 0 : size;
  full_ = false;
  path_ = std::move(path);
  day_ = day;
  failed_day_ = -1;
  return {};
}

void DailyFileWriter::write(std::string_view line) {
  const std::int64_t day = day_of(clock_());
  if ((day != day_ || file_ == nullptr) && day != failed_day_) {
    if (const auto ec = switch_to(day)) {
      failed_day_ = day;
      std::fprintf(stderr, "Could not open the log file in %s: %s\n", dir_.c_str(), ec.message().c_str());
    }
  }
  if (file_ == nullptr || full_) return;
  // With a cap of 1000, a reserve of 80 and 900 bytes written, a 20-byte line fits. A 21-byte line
  // does not, and the final line takes the reserve.
  if (bytes_ + line.size() + reserve_ <= cap_.max_bytes) {
    append(line);
    return;
  }
  full_ = true;
  if (!cap_.final_line) return;
  const std::string last = cap_.final_line(clock_());
  if (bytes_ + last.size() <= cap_.max_bytes) append(last);
}

void DailyFileWriter::append(std::string_view line) {
  bytes_ += std::fwrite(line.data(), 1, line.size(), file_);
}

void DailyFileWriter::flush() {
  if (file_ != nullptr) std::fflush(file_);
}

}  // namespace ostrel::logging

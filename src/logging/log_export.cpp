/*
 * Builds the export text in memory: a header, then for each chosen file a title line and its last
 * lines after redaction. Files are chosen from the end of the path order, which is date order as
 * long as the names end in a year-first date. Each tail is read through a window that grows until
 * it yields enough lines. The window is decoded and redacted before it is split into lines, so a
 * pattern can match across line breaks. A failed read ends the whole export with that error.
 */
#include "src/logging/log_export.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <fmt/chrono.h>
#include <re2/re2.h>

#include "src/ipc/json_text.h"

namespace ostrel::logging {
namespace fs = std::filesystem;
namespace {

// Read windows grow from this size up to the cap until the tail holds enough
// lines; a file's head beyond the cap is never read.
constexpr std::size_t kFirstWindow = 512 * 1024;
constexpr std::size_t kMaxWindow = 32 * 1024 * 1024;

// RE2 objects can be neither copied nor moved, so each sits behind a pointer that lets the vector
// grow. The replacement is an RE2 rewrite string, in which a backslash would have a special
// meaning.
struct Rule {
  std::unique_ptr<RE2> pattern;
  std::string replacement;
};

const std::vector<Rule>& rules() {
  // Compiled once, on first use, and shared by later calls.
  static const std::vector<Rule> compiled = [] {
    // A match runs from the key word up to the next ',', '}' or ']', line feeds included. For
    // example {"password":"x","a":1} becomes {"password: [REDACTED],"a":1}. A new pattern must
    // stop at the same three characters, because redacted_tail cuts its windows there.
    const std::array<std::pair<const char*, const char*>, 5> table{{
        {"(?i)passphrase[^,}\\]]*", "passphrase: [REDACTED]"},
        {"(?i)private_key[^,}\\]]*", "private_key: [REDACTED]"},
        {"(?i)secret[^,}\\]]*", "secret: [REDACTED]"},
        {"(?i)password[^,}\\]]*", "password: [REDACTED]"},
        {"(?i)encryption_key[^,}\\]]*", "encryption_key: [REDACTED]"},
    }};
    std::vector<Rule> out;
    for (auto [pattern, replacement] : table) {
      auto re = std::make_unique<RE2>(pattern, RE2::Quiet);
      if (re->ok()) {  // a rule that does not compile is skipped
        out.push_back(Rule{std::move(re), replacement});
      }
    }
    return out;
  }();
  return compiled;
}

bool is_terminator(char c) { return c == ',' || c == '}' || c == ']'; }

#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "unknown";
#endif

// Loops because pread may return fewer bytes than asked for. The result is shorter than len only
// when the end of the file comes first.
boost::system::result<std::string, IoError> read_range(int fd, std::uint64_t offset, std::size_t len) {
  std::string out(len, '\0');
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, out.data() + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::from_errno(errno);
    }
    if (n == 0) break;  // the file shrank meanwhile
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// The last lines of the redacted file. A window that does not start at the
// file's beginning starts right after a ',', '}' or ']': no redaction match
// can run across that byte, so the window redacts exactly as the whole file
// would. Its first, partial line is dropped.
boost::system::result<std::vector<std::string>, IoError> redacted_tail(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return IoError::from_errno(errno);
  }
  // Closes the descriptor on every return below, including those inside the loop.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) {
    return IoError::from_errno(errno);
  }
  const auto size = static_cast<std::uint64_t>(end);

  // The sizes tried are 512 KiB, then 2, 8 and 32 MiB. Each pass reads and redacts afresh, since
  // the cut point moves with the window's start. A window that covers the whole file is final,
  // however few lines it holds.
  for (std::size_t window = kFirstWindow;; window *= 4) {
    const std::uint64_t start = size > window ? size - window : 0;
    auto bytes = read_range(fd, start, static_cast<std::size_t>(size - start));
    if (!bytes) {
      return bytes.error();
    }
    std::string_view data = *bytes;
    const bool whole = start == 0;
    if (!whole) {
      auto cut = std::find_if(data.begin(), data.end(), is_terminator);
      // Without a terminator the window might lie wholly inside one match, so nothing of it is
      // used and a larger window is tried, up to the cap.
      data = cut == data.end() ? std::string_view() : data.substr(static_cast<std::size_t>(cut - data.begin()) + 1);
    }
    std::string text = redact(ipc::utf8_lossy(data));

    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t nl = text.find('\n', pos);
      std::size_t stop = nl == std::string::npos ? text.size() : nl;
      std::string line = text.substr(pos, stop - pos);
      if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
      pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    // A cut just after the '}' that ends a JSON line leaves its line feed in front, so the line
    // dropped here is then an empty one.
    if (!whole && !lines.empty()) {
      lines.erase(lines.begin());
    }
    if (whole || lines.size() >= kExportTailLines || window >= kMaxWindow) {
      if (lines.size() > kExportTailLines) {
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(kExportTailLines));
      }
      return lines;
    }
  }
}

}  // namespace

// Apply it once per text: a second pass would match up to the marker's own ']' and leave a doubled
// bracket.
std::string redact(std::string text) {
  for (const auto& rule : rules()) {
    RE2::GlobalReplace(&text, *rule.pattern, rule.replacement);
  }
  return text;
}

std::string format_export_time(std::chrono::nanoseconds since_epoch) {
  using namespace std::chrono;
  // Rounding down keeps the fraction from 0 to 999999999 before the epoch too: -1 ns gives second
  // -1 and fraction 999999999.
  auto secs = floor<seconds>(since_epoch);
  auto frac = (since_epoch - secs).count();
  std::string out = fmt::format("{:%Y-%m-%d %H:%M:%S}", sys_seconds(secs));
  // Uses the shortest of 3, 6 or 9 digits that loses nothing: 500000000 ns gives ".500" and
  // 1500000 ns gives ".001500". A whole second gets no fraction.
  if (frac != 0) {
    if (frac % 1000000 == 0) {
      out += fmt::format(".{:03}", frac / 1000000);
    } else if (frac % 1000 == 0) {
      out += fmt::format(".{:06}", frac / 1000);
    } else {
      out += fmt::format(".{:09}", frac);
    }
  }
  return out + " UTC";
}

boost::system::result<std::string, IoError> export_logs_text(const fs::path& folder) {
  using namespace std::chrono;
  std::string text = "=== Ostrel Log Export ===\n";
  text += "Export Time: " +
          format_export_time(duration_cast<nanoseconds>(system_clock::now().time_since_epoch())) + "\n";
  text += fmt::format("OS: linux\nArch: {}\n", kArch);
  text += "========================\n\n";

  std::error_code ec;
  auto st = fs::status(folder, ec);
  // A folder that is missing or cannot be examined gives a normal text with a notice; one that
  // exists but cannot be listed is an error.
  if (ec || !fs::exists(st)) {
    return text + "No log files found.\n";
  }
  ec.clear();
  fs::directory_iterator it(folder, ec);
  if (ec) {
    return IoError::from(ec);
  }
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      return IoError::from(ec);
    }
    if (it->path().filename().string().starts_with("ostrel.log")) {
      files.push_back(it->path());
    }
  }
  std::stable_sort(files.begin(), files.end());

  const std::size_t take = std::min(files.size(), kExportFiles);
  for (std::size_t i = 0; i < take; ++i) {
    // The list is ascending, so it is read from its end: with five files, indexes 4, 3 and 2 are
    // exported.
    const fs::path& file = files[files.size() - 1 - i];
    text += "\n--- " + ipc::utf8_lossy(file.string()) + " ---\n";
    auto lines = redacted_tail(file);
    if (!lines) {
      return lines.error();
    }
    for (const auto& line : *lines) {
      text += line;
      text += '\n';
    }
  }
  return text;
}

}  // namespace ostrel::logging

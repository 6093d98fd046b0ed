/*
 * Picks a folder for a file the page saves and writes the file there. The candidates are gathered
 * from the desktop's settings, HOME and the application data folder, and the first usable one
 * wins. The content is written and synced under a temporary name before a rename puts it in place,
 * and the failure paths after the temporary file exists remove it again.
 */
#include "src/platform/downloads_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "src/app/app_error.h"
#include "src/crypto/random.h"
#include "src/ipc/json_text.h"

namespace ostrel::platform {
namespace fs = std::filesystem;
namespace {

// An empty variable counts as unset, so callers test one condition.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// One XDG_DOWNLOAD_DIR="..." line: "$HOME/..." or an absolute path.
std::optional<fs::path> parse_user_dir(std::string value, const std::optional<std::string>& home) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  if (value.starts_with("$HOME")) {
    if (!home) return std::nullopt;
    // With HOME at /home/u, "$HOME/Files" leaves "/Files", which becomes /home/u/Files.
    // "$HOMEX/Files" leaves "X/Files" and is refused, since that names another variable.
    std::string rest = value.substr(5);
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
    // The leading slash has to go: joining an absolute path to the home would replace the home
    // instead of extending it.
    fs::path sub = fs::path(rest).relative_path().lexically_normal();
    if (sub.empty() || sub == ".") return std::nullopt;  // the home folder itself
    return fs::path(*home) / sub;
  }
  if (value.starts_with('/')) return fs::path(value);
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> xdg_download_dir() {
  auto home = env("HOME");
  fs::path config;
  if (auto xdg = env("XDG_CONFIG_HOME")) {
    config = *xdg;
  } else if (home) {
    config = fs::path(*home) / ".config";
  } else {
    return std::nullopt;
  }
  // A missing file needs no check of its own: the first getline fails and the result is empty.
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  std::optional<fs::path> found;
  while (std::getline(in, line)) {
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
    auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    std::string_view rest(line);
    rest.remove_prefix(start);
    if (rest.starts_with(kKey)) {
      rest.remove_prefix(kKey.size());
      // The last matching line wins, and one that cannot be parsed clears what an earlier line
      // gave.
      found = parse_user_dir(std::string(rest), home);
    }
  }
  return found;
}

std::vector<fs::path> download_candidates(const std::optional<fs::path>& app_data_dir) {
  std::vector<fs::path> out;
  if (auto d = xdg_download_dir()) out.push_back(*d);
  if (auto home = env("HOME")) out.push_back(fs::path(*home) / "Downloads");
  if (app_data_dir) out.push_back(*app_data_dir);
  return out;
}

std::optional<fs::path> choose_download_folder(const std::vector<fs::path>& candidates) {
  for (const auto& c : candidates) {
    std::error_code ec;
    if (fs::exists(c, ec)) return c;
    // A candidate that cannot be created is passed over, and the error code keeps the failure from
    // throwing.
    if (fs::create_directories(c, ec); !ec) return c;
  }
  return std::nullopt;
}

boost::system::result<std::string, SaveError> save_to_downloads_impl(const std::vector<fs::path>& candidates,
                                                                        std::string_view filename,
                                                                        std::string_view content) {
  auto folder = choose_download_folder(candidates);
  if (!folder) {
    return SaveError{"Could not find a writable directory"};
  }
  // Only the last component is used, so the file always lands directly in
  // the folder: no parent steps, no absolute paths.
  auto slash = filename.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos) {
    return SaveError{fmt::format("Invalid file name: {}", ipc::utf8_lossy(filename))};
  }
  const fs::path path = *folder / fs::path(std::string(name));
  // The path may hold bytes that are not UTF-8, so messages and the result use this text while the
  // file calls use the path itself.
  std::string shown = ipc::utf8_lossy(path.string());

  auto fail = [&](int err) {
    return SaveError{fmt::format("Failed to write file to {}: {}", shown, IoError::from_errno(err).message)};
  };
  // The content goes to a new file beside the target, which then replaces
  // the target in one step: a failed write leaves an earlier file whole.
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    // Eight random bytes give 16 hex digits, so two saves at once hardly ever pick the same name.
    const auto suffix = crypto::random_array<8>();
    temp = *folder / fmt::format(".ostrel-save-{:02x}.part", fmt::join(suffix, ""));
    // O_EXCL fails on a name that exists, so the file opened here is new and may be removed on
    // failure.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // Only a name already taken is worth another try; other errors would come back, and errno is
    // kept for the message below.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    return fail(errno);
  }
  // The error number is passed in by value because close and unlink can both change errno.
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(err);
  };
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    // write may take less than it was offered: if 4 of 10 bytes go out, the next round starts at
    // offset 4 with 6 left.
    done += static_cast<std::size_t>(n);
  }
  // The content must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) {
    return abandon(errno);
  }
  // close can report a late write error. The descriptor is not closed again after that, which is
  // why abandon is not used here.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(err);
  }
  return {boost::system::in_place_value, std::move(shown)};
}

}  // namespace ostrel::platform

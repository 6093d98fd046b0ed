#include "src/platform/reexec.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "src/platform/open_files.h"

extern char** environ;

namespace ostrel::platform {
namespace {

// Marks every descriptor from `first` on close-on-exec: sockets, the
// database and log files of this run must not outlive it (the new run binds
// the same port and takes the same locks). Without close_range the open
// descriptors are listed; a loop up to the open-file limit, which the
// program raised, could run for millions of steps.
void close_on_exec_from(int first) {
#ifdef SYS_close_range
  constexpr unsigned kCloseRangeCloexec = 1u << 2;
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), UINT_MAX, kCloseRangeCloexec) == 0) return;
#endif
  if (mark_listed_close_on_exec(first)) return;
  constexpr long kMaxProbed = 1 << 16;
  const long max = std::min(::sysconf(_SC_OPEN_MAX) > 0 ? ::sysconf(_SC_OPEN_MAX) : 1024, kMaxProbed);
  for (int fd = first; fd < max; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// The program file `name` stands for: itself when it holds a slash, else
// the first executable of that name in PATH.
std::optional<std::string> find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace

std::optional<std::size_t> mark_listed_close_on_exec(int first) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  const int own = ::dirfd(dir);
  std::size_t seen = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int fd = std::atoi(entry->d_name);
    ++seen;
    if (fd < first || fd == own) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
  return seen;
}

std::error_code spawn_program(const std::vector<std::string>& args, pid_t& pid) {
  if (args.empty()) return std::make_error_code(std::errc::invalid_argument);
  const auto program = find_program(args[0]);
  if (!program) return std::make_error_code(std::errc::no_such_file_or_directory);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Only system calls between fork and exec: other threads may hold locks.
  const pid_t child = ::fork();
  if (child < 0) return std::error_code(errno, std::generic_category());
  if (child == 0) {
    restore_given_open_file_limit();
    ::execve(program->c_str(), argv.data(), environ);
    ::_exit(127);
  }
  pid = child;
  return {};
}

std::vector<std::string> environment_with(const std::vector<std::string>& environment, const std::string& name,
                                          const std::optional<std::string>& value) {
  std::vector<std::string> out;
  const std::string prefix = name + "=";
  bool placed = false;
  for (const auto& entry : environment) {
    if (entry.starts_with(prefix)) {
      if (value && !placed) out.push_back(prefix + *value);
      placed = true;
      continue;
    }
    out.push_back(entry);
  }
  if (value && !placed) out.push_back(prefix + *value);
  return out;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::error_code reexecute(const std::vector<std::string>& args, const std::vector<std::string>& environment) {
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  close_on_exec_from(3);
  // The new run raises it again; what it starts gets the limit given to us.
  restore_given_open_file_limit();
  ::execve("/proc/self/exe", argv.data(), envp.data());
  return std::error_code(errno, std::generic_category());
}

}  // namespace ostrel::platform

#include "src/platform/reexec.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

extern char** environ;

namespace ostrel::platform {
namespace {

// Marks every descriptor above 2 close-on-exec: sockets, the database and
// log files of this run must not outlive it (the new run binds the same
// port and takes the same locks).
void close_on_exec_from(int first) {
#ifdef SYS_close_range
  constexpr unsigned kCloseRangeCloexec = 1u << 2;
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), UINT_MAX, kCloseRangeCloexec) == 0) return;
#endif
  const long max = ::sysconf(_SC_OPEN_MAX);
  for (int fd = first; fd < (max > 0 ? max : 1024); ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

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
  ::execve("/proc/self/exe", argv.data(), envp.data());
  return std::error_code(errno, std::generic_category());
}

}  // namespace ostrel::platform

/*
 * Works out the per-user data path from the environment, with the password database as the last
 * resort; nothing on disk is checked or created here.
 */
#include "src/platform/data_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace ostrel::platform {
namespace fs = std::filesystem;

std::optional<fs::path> password_database_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it has no limit to give, and the fixed size is used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives a zero return with a null found, so both are tested.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return fs::path(found->pw_dir);
}

std::optional<fs::path> app_data_dir(
    std::string_view identifier, const Environment& env,
    const std::function<std::optional<fs::path>()>& home_fallback) {
  // A relative XDG_DATA_HOME is invalid and ignored.
  if (const auto xdg = env("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg) / identifier;
  }
  std::optional<fs::path> home;
  if (const auto value = env("HOME"); value && !value->empty()) {
    home = fs::path(*value);
  } else {
    home = home_fallback();
  }
  if (!home) return std::nullopt;
  return *home / ".local" / "share" / identifier;
}

}  // namespace ostrel::platform

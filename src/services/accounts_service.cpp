/*
 * Keeps the accounts in accounts.json under the application data folder and ties each to the name
 * of a data folder. Reads load the file afresh without a lock, relying on it being replaced whole
 * by a rename. Changes pass through modify, which takes the mutex, then a lock file shared between
 * processes, loads the current registry, applies the change and writes the result. A folder name
 * must pass is_safe_data_path before it becomes a path, and data is deleted only after the
 * registry without its account has been saved.
 */
#include "src/services/accounts_service.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "src/codec/utf8.h"
#include "src/db/sqlite.h"
#include "src/logging/log.h"
#include "src/platform/single_instance.h"
#include "src/platform/unique_fd.h"

namespace ostrel::services {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "ostrel_lib::services::accounts_service";
constexpr std::string_view kDefaultDataPath = "default";
constexpr std::string_view kProfilePrefix = "profile-";
constexpr std::size_t kMaxProfileName = 64;
// The database file and the companions SQLite keeps beside it.
constexpr const char* kDatabaseFiles[] = {"ostrel.db", "ostrel.db-wal", "ostrel.db-shm", "ostrel.db-journal"};

AppError io_errno(int err) { return AppError::io(IoError::from_errno(err)); }
AppError io_error(std::error_code ec) { return AppError::io(IoError::from(ec)); }

using Fd = platform::UniqueFd;

Result<void> write_all(int fd, std::string_view data) {
  if (const int err = platform::write_fully(fd, data.data(), data.size())) return io_errno(err);
  return {};
}

// Normalised absolute form for comparing folders; symbolic links resolved as
// far as the path exists.
fs::path comparable(const fs::path& p) {
  std::error_code ec;
  auto abs = fs::weakly_canonical(p, ec);
  // The fallback tidies the path by its text alone, so symbolic links stay unresolved in this
  // case.
  if (ec) abs = fs::absolute(p, ec).lexically_normal();
  // "a/b/" and "a/b/." name "a/b".
  if (!abs.has_filename() && abs.has_parent_path() && abs != abs.root_path()) abs = abs.parent_path();
  return abs;
}

// Whether `inner` is `outer` or lies below it.
bool is_within(const fs::path& inner, const fs::path& outer) {
  const auto a = comparable(inner), b = comparable(outer);
  // Compares whole path components, not characters: /d/profile-ab is not within /d/profile-a,
  // though the text starts the same. `outer` contains `inner` when all its components are used up,
  // as with /d/profile-a and /d/profile-a/media; a last empty component, left by a trailing slash,
  // is ignored.
  const auto bi = std::mismatch(a.begin(), a.end(), b.begin(), b.end()).second;
  return bi == b.end() || (std::next(bi) == b.end() && bi->empty());
}

// The reverse of data_folder: the base folder gives "default", a direct child with an acceptable
// name gives that name, and anything deeper or elsewhere gives nothing.
std::optional<std::string> data_path_of(const fs::path& base_dir, const fs::path& data_dir) {
  const auto base = comparable(base_dir), data = comparable(data_dir);
  if (data == base) return std::string(kDefaultDataPath);
  if (data.parent_path() == base) {
    std::string name = data.filename().string();
    // A child folder really called "default" has to be excluded here, because is_safe_data_path
    // accepts that word and data_folder would map it to the base folder instead.
    if (name != kDefaultDataPath && is_safe_data_path(name)) return name;
  }
  return std::nullopt;
}

AppError account_not_found(std::string_view id) { return AppError::not_found(fmt::format("Account {} not found", id)); }

}  // namespace

// Accepts "default", or "profile-" followed by 1 to 64 ASCII letters, digits, underscores or
// hyphens. Slashes and dots are refused, so an accepted name appended to the base folder cannot
// climb out of it: "profile-a1" passes, "profile-../x" does not.
bool is_safe_data_path(std::string_view data_path) {
  if (data_path == kDefaultDataPath) return true;
  if (!data_path.starts_with(kProfilePrefix)) return false;
  const std::string_view name = data_path.substr(kProfilePrefix.size());
  if (name.empty() || name.size() > kMaxProfileName) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Members are initialised in the order of their declaration, whatever this list says. base_dir_
// must therefore be declared before registry_path_, and both folders before data_path_in_use_. The
// parameters are moved from, so the later initialisers read the members.
AccountsService::AccountsService(fs::path app_data_dir, fs::path data_dir_in_use)
    : base_dir_(std::move(app_data_dir)),
      registry_path_(base_dir_ / "accounts.json"),
      data_dir_in_use_(std::move(data_dir_in_use)),
      data_path_in_use_(data_path_of(base_dir_, data_dir_in_use_)) {}

std::optional<fs::path> AccountsService::data_folder(std::string_view data_path) const {
  if (!is_safe_data_path(data_path)) return std::nullopt;
  return data_path == kDefaultDataPath ? base_dir_ : base_dir_ / data_path;
}

// ---- load and save ----

Result<records::AccountsRegistry> AccountsService::load_registry() const {
  std::error_code ec;
  // No file yet means an empty registry, not an error, so the first change can create it.
  if (!fs::exists(registry_path_, ec) || ec) return records::AccountsRegistry{};

  std::ifstream in(registry_path_, std::ios::binary);
  // Streams need not set errno, so EIO stands in when it is zero.
  if (!in) return io_errno(errno != 0 ? errno : EIO);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return io_errno(errno != 0 ? errno : EIO);
  if (!codec::is_valid_utf8(text)) {
    return AppError::io(IoError{std::make_error_code(std::errc::illegal_byte_sequence),
                                "stream did not contain valid UTF-8"});
  }
  // A file that does not parse is reported, not replaced: modify stops at this error before it
  // writes, and the contents stay as they were.
  auto registry = records::parse_registry(text);
  if (!registry) return AppError::serialization("Failed to parse accounts registry: " + registry.error().text());
  return std::move(*registry);
}

// Expects the caller to hold modify's locks, since the temporary name is fixed and two writers
// would share it. The temporary file lies in the same folder as the registry, so the rename stays
// on one file system and readers see either the old file or the new one.
Result<void> AccountsService::write_file(const records::AccountsRegistry& registry) {
  const std::string text = records::registry_file_text(registry);
  const fs::path tmp = registry_path_.string() + ".tmp";

  // O_TRUNC clears what an interrupted earlier write may have left behind.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return io_errno(errno);
  if (auto r = write_all(fd.get(), text); !r) {
    ::unlink(tmp.c_str());
    return r;
  }
  // The contents must reach the disk before the rename; otherwise a crash could leave the final
  // name on an incomplete file. close is checked too, as some file systems report a write error
  // only there.
  if (::fsync(fd.get()) != 0 || fd.close() != 0) {
    // Saved before unlink, which may overwrite errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    return io_errno(err);
  }
  // Runs with the new text complete in the temporary file and the old registry still in place.
  if (before_rename_) before_rename_();
  if (::rename(tmp.c_str(), registry_path_.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return io_errno(err);
  }
  // Make the rename itself durable.
  Fd dir(::open(registry_path_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Best effort: the new registry is already visible, so a failure here is not reported as a
  // failed save.
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

// `change` returns true to have the registry written, false to leave the file alone, or an error
// to give up without writing. It runs with the mutex held, so it must not call modify or a method
// that does; load_registry takes no lock. It is called at most once, which lets callers move their
// arguments inside it.
Result<void> AccountsService::modify(const std::function<Result<bool>(records::AccountsRegistry&)>& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::error_code ec;
  fs::create_directories(registry_path_.parent_path(), ec);
  if (ec) return io_error(ec);

  // Other processes (other profiles) share the file.
  const fs::path lock_path = registry_path_.string() + ".lock";
  // The lock has a file of its own because the rename replaces accounts.json: a lock on that file
  // would stay with the old one, while the next process locked the new one.
  Fd lock_fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (lock_fd.get() < 0) return io_errno(errno);
  // Waits until the other holder is done; a signal may interrupt the wait, which is then resumed.
  while (::flock(lock_fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return io_errno(errno);
  }

  // Loaded only once the lock is held. A copy read earlier could miss another process's change and
  // then overwrite it.
  auto registry = load_registry();
  if (!registry) return registry.error();
  auto write = change(*registry);
  if (!write) return write.error();
  if (!*write) return {};
  return write_file(*registry);
  // The advisory lock goes with the descriptor.
}

// Replaces the whole registry, including changes made since the caller loaded its copy. The
// current file is still read first, so an unreadable one makes the save fail.
Result<void> AccountsService::save_registry(const records::AccountsRegistry& registry) {
  return modify([&](records::AccountsRegistry& current) -> Result<bool> {
    current = registry;
    return true;
  });
}

// ---- reads ----

Result<std::optional<records::AccountInfo>> AccountsService::get_account(std::string_view account_id) const {
  // An unknown id gives an empty optional; errors are kept for a registry that cannot be read.
  auto registry = load_registry();
  if (!registry) return registry.error();
  auto it = registry->accounts.find(std::string(account_id));
  if (it == registry->accounts.end()) return std::optional<records::AccountInfo>();
  return std::optional<records::AccountInfo>(it->second);
}

Result<bool> AccountsService::has_accounts() const {
  auto registry = load_registry();
  if (!registry) return registry.error();
  return !registry->accounts.empty();
}

Result<std::vector<records::AccountInfo>> AccountsService::list_accounts() const {
  auto registry = load_registry();
  if (!registry) return registry.error();
  std::vector<records::AccountInfo> list;
  list.reserve(registry->accounts.size());
  // The registry is a private copy loaded for this call, so its accounts can be moved out.
  for (auto& [id, account] : registry->accounts) list.push_back(std::move(account));
  records::sort_accounts(list);
  return list;
}

Result<std::optional<records::AccountInfo>> AccountsService::get_active_account() const {
  auto registry = load_registry();
  if (!registry) return registry.error();
  if (!registry->active_account_id) return std::optional<records::AccountInfo>();
  auto it = registry->accounts.find(*registry->active_account_id);
  // An active id that matches no account counts as no active account.
  if (it == registry->accounts.end()) return std::optional<records::AccountInfo>();
  return std::optional<records::AccountInfo>(it->second);
}

// ---- changes ----

Result<records::AccountInfo> AccountsService::set_active_account(std::string_view account_id) {
  records::AccountInfo out;
  // Fills `out` inside the change, but returns it only when the file has been written too.
  auto done = modify([&](records::AccountsRegistry& registry) -> Result<bool> {
    auto it = registry.accounts.find(std::string(account_id));
    if (it == registry.accounts.end()) return account_not_found(account_id);
    it->second.last_accessed_at = db::unix_now();
    registry.active_account_id = std::string(account_id);
    out = it->second;
    return true;
  });
  if (!done) return done.error();
  return out;
}

Result<records::AccountInfo> AccountsService::register_account(std::string_view peer_id,
                                                               std::string_view display_name,
                                                               std::optional<std::string> bio,
                                                               std::optional<std::string> avatar_hash,
                                                               std::optional<std::string> data_path) {
  records::AccountInfo out;
  auto done = modify([&](records::AccountsRegistry& registry) -> Result<bool> {
    const std::string id(peer_id);
    // Checked under the lock, so two processes cannot both register the same id.
    if (registry.accounts.contains(id)) {
      return AppError::already_exists(fmt::format("Account with ID {} already exists", id));
    }
    const std::int64_t now = db::unix_now();
    records::AccountInfo account;
    account.id = id;
    account.display_name = std::string(display_name);
    account.avatar_hash = std::move(avatar_hash);
    account.bio = std::move(bio);
    account.peer_id = id;
    account.created_at = now;
    account.last_accessed_at = now;
    // The folder this process has open; a data folder outside the
    // application data folder has no name there, so the account keeps the
    // name a new profile of its own would get.
    account.data_path = data_path ? *data_path : data_path_in_use_.value_or(std::string(kProfilePrefix) + id);
    // With base folder /d, a process working in /d stores "default", one in /d/profile-a stores
    // "profile-a", and one outside /d stores "profile-" plus the id. A data_path given by the
    // caller takes precedence over these.
    registry.accounts[id] = account;
    registry.active_account_id = id;
    out = std::move(account);
    return true;
  });
  if (!done) return done.error();
  OSTREL_INFO(kTarget, "Registered new account: {}", out.id);
  return out;
}

Result<records::AccountInfo> AccountsService::update_account_metadata(std::string_view account_id,
                                                                      std::optional<std::string> display_name,
                                                                      std::optional<std::string> bio,
                                                                      std::optional<std::string> avatar_hash) {
  records::AccountInfo out;
  auto done = modify([&](records::AccountsRegistry& registry) -> Result<bool> {
    auto it = registry.accounts.find(std::string(account_id));
    if (it == registry.accounts.end()) return account_not_found(account_id);
    if (display_name) it->second.display_name = std::move(*display_name);
    // An absent argument leaves its field alone. An empty bio is stored as an empty text, unlike
    // an empty avatar hash.
    if (bio) it->second.bio = std::move(bio);
    // An empty hash removes the photo.
    if (avatar_hash) it->second.avatar_hash = avatar_hash->empty() ? std::nullopt : std::move(avatar_hash);
    out = it->second;
    return true;
  });
  if (!done) return done.error();
  return out;
}

// Only lists what would go and deletes nothing. remove_account calls it inside its change, so a
// refusal here also leaves the account in the registry.
Result<std::vector<fs::path>> AccountsService::deletion_targets(const std::string& data_path) const {
  const auto found = data_folder(data_path);
  if (!found) return AppError::validation(fmt::format("Refusing to delete account data at \"{}\"", data_path));
  const fs::path& folder = *found;
  std::vector<fs::path> targets;
  if (data_path == kDefaultDataPath) {
    // The application data folder also holds the logs, the registry and
    // every profile: only the default profile's own files go.
    for (const char* name : kDatabaseFiles) targets.push_back(folder / name);
    targets.push_back(folder / "media");
  } else {
    targets.push_back(folder);
  }
  // The default folder is compared for equality because the profiles lie below it. With base /d
  // and /d/profile-a in use, the default data may go, since /d/profile-a is neither /d nor within
  // /d/media; deleting profile-a is refused. For a profile, a working folder anywhere inside it
  // counts as in use.
  const bool in_use = data_path == kDefaultDataPath ? comparable(data_dir_in_use_) == comparable(folder) ||
                                                          is_within(data_dir_in_use_, folder / "media")
                                                    : is_within(data_dir_in_use_, folder);
  if (in_use) return AppError::validation("Cannot delete the data of the account in use");
  // Another running program holds the profile open.
  if (platform::SingleInstance::answers(folder / platform::kSingleInstanceSocketName)) {
    return AppError::validation("Cannot delete the data of an account that another running program has open");
  }
  return targets;
}

Result<void> AccountsService::remove_account(std::string_view account_id, bool delete_data) {
  std::vector<fs::path> targets;
  auto done = modify([&](records::AccountsRegistry& registry) -> Result<bool> {
    auto it = registry.accounts.find(std::string(account_id));
    if (it == registry.accounts.end()) return account_not_found(account_id);
    if (delete_data) {
      auto t = deletion_targets(it->second.data_path);
      if (!t) return t.error();
      targets = std::move(*t);
    }
    registry.accounts.erase(it);
    // No other account takes over; there is no active account until one is set or registered.
    if (registry.active_account_id == account_id) registry.active_account_id.reset();
    return true;
  });
  if (!done) return done.error();

  // Runs after the registry is saved and its locks are released. If a deletion fails, the account
  // is already gone from the registry and the remaining targets stay on disk.
  for (const auto& target : targets) {
    std::error_code ec;
    const auto removed = fs::remove_all(target, ec);
    // Must precede the use of `removed`, which on failure holds the largest value, not a count. A
    // path that does not exist is no error and gives 0, so absent companion files pass quietly.
    if (ec) return io_error(ec);
    if (removed > 0) OSTREL_INFO(kTarget, "Deleted account data at {}", target.string());
  }
  OSTREL_INFO(kTarget, "Removed account: {}", account_id);
  return {};
}

// Builds the first registry entry from the identity row of an older database. The result is empty,
// without an error, when the database does not exist, accounts are already registered or there is
// no identity row.
Result<std::optional<records::AccountInfo>> AccountsService::migrate_legacy_account(
    const fs::path& database_path) {
  std::error_code ec;
  if (!fs::exists(database_path, ec) || ec) return std::optional<records::AccountInfo>();

  std::optional<records::AccountInfo> migrated;
  auto done = modify([&](records::AccountsRegistry& registry) -> Result<bool> {
    // Tested under the lock, so of two processes starting together only one migrates; the other
    // finds the account and writes nothing.
    if (!registry.accounts.empty()) return false;
    auto conn = db::Connection::open(database_path.string());
    if (!conn) return conn.error();
    auto query = (*conn)->prepare(records::kLegacyIdentityQuery);
    if (!query) return query.error();
    auto row = records::read_legacy_identity_row(*query);
    if (!row) {
      AppError err = row.error();
      const auto& db_err = err.db_error();
      // A missing row is recognised by code 0 and this exact message, so the text must match what
      // the database layer produces. Other failures are passed on and stop the migration.
      if (db_err && db_err->code == 0 && db_err->message == "Query returned no rows") return false;
      return err;
    }
    records::AccountInfo account;
    account.id = row->peer_id;
    account.display_name = std::move(row->display_name);
    account.avatar_hash = std::move(row->avatar_hash);
    account.bio = std::move(row->bio);
    account.peer_id = row->peer_id;
    account.created_at = row->created_at;
    account.last_accessed_at = db::unix_now();
    // The folder the legacy database lies in ("default" for the application
    // data folder itself).
    account.data_path = data_path_of(base_dir_, database_path.parent_path())
                            .value_or(std::string(kProfilePrefix) + account.id);
    // There are no accounts at this point, but an old active id could remain; starting afresh
    // drops it.
    registry = records::AccountsRegistry{};
    registry.accounts[account.id] = account;
    registry.active_account_id = account.id;
    migrated = std::move(account);
    return true;
  });
  if (!done) return done.error();
  if (migrated) OSTREL_INFO(kTarget, "Migrated legacy account to multi-account registry");
  return migrated;
}

}  // namespace ostrel::services

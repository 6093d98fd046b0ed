#include "src/db/connection.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "src/db/migrations.h"
#include "src/logging/log.h"

namespace ostrel::db {
namespace {

constexpr const char* kTarget = "ostrel_lib::db::connection";

// The store writes ahead: a commit appends to ostrel.db-wal and is on disk
// (synced) before it returns, so nothing answered or acknowledged is lost
// by a crash. Checkpoints run at SQLite's default size.
constexpr const char* kWriteAhead = "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;";

// Strict UTF-8 check (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

// ---- ConnGuard ----

ConnGuard::ConnGuard(std::unique_lock<std::mutex> lock, Connection* conn, std::atomic<bool>* poisoned)
    : lock_(std::move(lock)), conn_(conn), poisoned_(poisoned), exceptions_at_entry_(std::uncaught_exceptions()) {}

ConnGuard::ConnGuard(ConnGuard&& other) noexcept
    : lock_(std::move(other.lock_)),
      conn_(other.conn_),
      poisoned_(other.poisoned_),
      exceptions_at_entry_(other.exceptions_at_entry_) {}

ConnGuard::~ConnGuard() {
  // Released while an exception unwinds past the holder: the holder ended
  // abnormally, so the connection's state is suspect from now on.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) poisoned_->store(true);
}

// ---- Database ----

Database::Database(std::filesystem::path path, std::unique_ptr<Connection> conn)
    : path_(std::move(path)), conn_(std::move(conn)) {}

DbResult<std::shared_ptr<Database>> Database::open(const std::filesystem::path& path) {
  const std::string text = path.string();
  const auto invalid_path = [&] { return wrapper_error(fmt::format("Invalid path: {}", text)); };

  if (path.has_parent_path() && text != ":memory:") {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return invalid_path();
  }
  if (!is_valid_utf8(text)) return invalid_path();
  if (auto nul = text.find('\0'); nul != std::string::npos) {
    return wrapper_error(fmt::format("nul byte found in provided data at position: {}", nul));
  }

  auto conn = Connection::open(text);
  if (!conn) return conn.error();
  if (auto r = (*conn)->exec("PRAGMA foreign_keys = ON;"); !r) return r.error();
  // List statements seek once per conversation or author across large
  // indexes; a page cache of 32 MiB keeps those pages in memory between calls.
  if (auto r = (*conn)->exec("PRAGMA cache_size = -32768;"); !r) return r.error();
  if (auto r = (*conn)->exec(kWriteAhead); !r) return r.error();

  std::shared_ptr<Database> db(new Database(path, std::move(*conn)));
  if (auto r = db->run_migrations(); !r) return r.error();
  OSTREL_INFO(kTarget, "Database initialized at {}", text);
  return db;
}

ConnGuard Database::conn() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (poisoned_.load()) {
    OSTREL_ERROR(kTarget,
                 "Database mutex was poisoned (a thread panicked while holding it). Recovering the connection.");
  }
  return ConnGuard(std::move(lock), conn_.get(), &poisoned_);
}

DbResult<void> Database::run_migrations() {
  auto guard = conn();
  const int stored = read_schema_version(*guard);
  // A version at or past the last migration (a newer build's) runs nothing.
  if (stored >= kSchemaVersion) return {};
  for (int n = std::max(stored, 0) + 1; n <= kSchemaVersion; ++n) {
    OSTREL_INFO(kTarget, "Running migration {:03}...", n);
    if (auto r = apply_migration(*guard, n); !r) return r.error();
    OSTREL_INFO(kTarget, "Migration {:03} complete", n);
  }
  return {};
}

DbResult<void> truncate_write_ahead_log(Connection& conn, const std::filesystem::path& file) {
  auto st = conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!st) return st.error();
  auto busy = query_optional(*st, [](Row& r) { return r.finish(r.get<std::int64_t>(0)); });
  if (!busy) return busy.error();
  if (*busy && **busy != 0) return wrapper_error("Checkpoint could not complete");
  // A rollback journal left by a build that kept one holds old page images.
  if (file.empty() || file == ":memory:") return {};
  std::error_code ec;
  std::filesystem::remove(std::filesystem::path(file.string() + "-journal"), ec);
  if (ec) return wrapper_error(fmt::format("Cannot remove the rollback journal: {}", ec.message()));
  return {};
}

}  // namespace ostrel::db

/*
 * Carries a query from text to typed values: Connection prepares statements, Stmt binds and steps
 * them, Row converts columns, and Transaction brackets several of them. Statements circulate:
 * prepare takes one out of idle_ or compiles it, and the end of the Stmt hands it back through
 * release, so a Stmt must end before its Connection. SQLite's own failures are read from the
 * connection right after the failing call, before another call can overwrite them.
 */
#include "src/db/sqlite.h"

#include <chrono>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

namespace ostrel::db {
namespace {

// How long a statement waits for another connection's lock.
constexpr int kBusyTimeoutMs = 5000;
// Most idle statements a connection keeps.
constexpr std::size_t kMaxIdleStatements = 256;

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

AppError wrapper_error(std::string message) { return AppError::database(DbError{0, std::move(message)}); }

bool is_constraint_violation(const AppError& err) {
  // The low byte of an extended code is the primary code: a unique violation is 2067 (0x813), and
  // 0x13 is 19, SQLITE_CONSTRAINT. Errors from wrapper_error have code 0 and don't match.
  return err.kind() == ErrorKind::Database && err.db_error() && (err.db_error()->code & 0xff) == SQLITE_CONSTRAINT;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string sql_json_text_list(std::span<const std::string> texts) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& t : texts) list.push_back(t);
  // With the default handler dump would throw on invalid UTF-8.
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string sql_placeholders(std::size_t n) {
  std::string out;
  // Zero must leave early, since 2 * n - 1 would wrap around to a huge size. For n = 3 the text is
  // "?,?,?", 5 characters.
  if (n == 0) return out;
  out.reserve(2 * n - 1);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += '?';
  }
  return out;
}

// ---- Connection ----

// SQLite's memory statistics put one process-wide mutex around every
// allocation, so connections on different threads wait on each other. We read
// no statistics; they are switched off before SQLite starts.
static void configure_sqlite_once() {
  static std::once_flag once;
  // sqlite3_config is refused once SQLite is initialised, so this has to come before the first
  // open. The result is dropped because a refusal leaves SQLite usable, just with statistics on.
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

DbResult<std::unique_ptr<Connection>> Connection::open(const std::string& path) {
  configure_sqlite_once();
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle that holds the error; raw is null only when none
    // could be allocated. The message is copied into err before the handle that owns it is closed.
    DbError err{raw ? sqlite3_extended_errcode(raw) : rc, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)};
    sqlite3_close_v2(raw);
    return AppError::database(std::move(err));
  }
  sqlite3_extended_result_codes(raw, 1);
  // Another process reading the file (a backup, an inspection tool) holds
  // its lock briefly; a write waits for it rather than failing at once.
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  return std::unique_ptr<Connection>(new Connection(raw));
}

Connection::~Connection() {
  // An unfinalised statement would keep the connection alive after sqlite3_close_v2, so the idle
  // ones go first.
  for (auto& [sql, stmt] : idle_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

AppError Connection::last_error() const {
  return AppError::database(DbError{sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)});
}

DbResult<void> Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view doesn't promise.
  const std::string text(sql);
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    DbError err{sqlite3_extended_errcode(db_), msg ? msg : sqlite3_errstr(rc)};
    sqlite3_free(msg);
    return AppError::database(std::move(err));
  }
  return {};
}

DbResult<Stmt> Connection::prepare(std::string_view sql) {
  if (auto it = idle_.find(sql); it != idle_.end()) {
    sqlite3_stmt* stmt = it->second;
    // The statement leaves the set while in use, so a nested prepare of the same text compiles its
    // own instead of disturbing the rows and bindings of this one.
    idle_.erase(it);
    return Stmt(stmt, db_, this);
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                    &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return last_error();
  }
  // SQLite reports success with a null statement when the text holds only spaces or comments.
  if (stmt == nullptr) return wrapper_error("Empty SQL statement");
  // Only a text that is exactly one statement is kept for reuse.
  const bool whole = tail == sql.data() + sql.size();
  return Stmt(stmt, db_, whole ? this : nullptr);
}

// Called when a Stmt with an owner ends. The reset ends a read that was left half way, and
// clearing the bindings frees the copied values, so the next user starts clean. try_emplace fails
// when the same text is already idle; that second statement is finalised, as is one that finds the
// set full.
void Connection::release(sqlite3_stmt* stmt) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  // Texts built at run time (lists of placeholders) must not grow the set without bound.
  if (idle_.size() < kMaxIdleStatements && idle_.try_emplace(sqlite3_sql(stmt), stmt).second) return;
  sqlite3_finalize(stmt);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---- Stmt ----

Stmt::~Stmt() {
  // A moved-from Stmt holds null and has nothing to hand back.
  if (stmt_ == nullptr) return;
  if (owner_ != nullptr) {
    owner_->release(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
}

static DbResult<void> bind_result(sqlite3* db, int rc) {
  if (rc == SQLITE_OK) return {};
  return AppError::database(DbError{sqlite3_extended_errcode(db), sqlite3_errmsg(db)});
}

DbResult<void> Stmt::bind(int index, std::int64_t v) { return bind_result(conn_, sqlite3_bind_int64(stmt_, index, v)); }

DbResult<void> Stmt::bind(int index, std::string_view v) {
  return bind_result(conn_, sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

DbResult<void> Stmt::bind(int index, std::span<const std::uint8_t> v) {
  // A zero-length blob must still be a BLOB, not NULL.
  if (v.empty()) return bind_result(conn_, sqlite3_bind_zeroblob(stmt_, index, 0));
  return bind_result(conn_, sqlite3_bind_blob64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT));
}

DbResult<void> Stmt::bind(int index, Null) { return bind_result(conn_, sqlite3_bind_null(stmt_, index)); }

int Stmt::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

// SQLite treats unbound parameters as NULL and would run the statement without complaint, so
// bind_all calls this before it binds anything.
DbResult<void> Stmt::check_count(int given) const {
  const int needed = parameter_count();
  if (given != needed) {
    return wrapper_error(fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", given, needed));
  }
  return {};
}

void Stmt::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

DbResult<bool> Stmt::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return AppError::database(DbError{sqlite3_extended_errcode(conn_), sqlite3_errmsg(conn_)});
}

// Rows the statement yields are skipped. The count is that of the connection's latest INSERT,
// UPDATE or DELETE, so after a BEGIN, for example, it still describes an earlier statement.
DbResult<std::int64_t> Stmt::execute() {
  for (;;) {
    auto more = step();
    if (!more) return more.error();
    if (!*more) break;
  }
  return static_cast<std::int64_t>(sqlite3_changes64(conn_));
}

int Stmt::column_type(int col) const { return sqlite3_column_type(stmt_, col); }
std::int64_t Stmt::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Stmt::column_text(int col) const {
  // The text is fetched before its length, because fetching may convert the value to UTF-8 and
  // change the byte count.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

Bytes Stmt::column_blob(int col) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  // SQLite gives a null pointer for a zero-length blob as well as for NULL; both become empty
  // Bytes.
  return p ? Bytes(p, p + n) : Bytes();
}

std::string Stmt::column_name(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return name ? name : "";
}

// ---- Row ----

bool Row::is_null(int col) const { return st_.column_type(col) == SQLITE_NULL; }

// SQLite would convert silently, reading the text "abc" as the integer 0, so the stored type is
// compared first. Once error_ is set, later reads stop here and the first error survives until
// finish.
bool Row::expect(int col, int type) {
  if (error_) return false;
  const int actual = st_.column_type(col);
  if (actual == type) return true;
  error_ = wrapper_error(
      fmt::format("Invalid column type {} at index: {}, name: {}", type_name(actual), col, st_.column_name(col)));
  return false;
}

std::int64_t Row::read_int64(int col) { return expect(col, SQLITE_INTEGER) ? st_.column_int64(col) : 0; }

std::int32_t Row::read_int32(int col) {
  if (!expect(col, SQLITE_INTEGER)) return 0;
  const std::int64_t v = st_.column_int64(col);
  // Checked before the cast, which would turn 2147483648 into -2147483648. Reads of bool pass
  // through here too.
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    error_ = wrapper_error(fmt::format("Integer {} out of range at index {}", v, col));
    return 0;
  }
  return static_cast<std::int32_t>(v);
}

std::string Row::read_text(int col) { return expect(col, SQLITE_TEXT) ? st_.column_text(col) : std::string(); }
Bytes Row::read_blob(int col) { return expect(col, SQLITE_BLOB) ? st_.column_blob(col) : Bytes(); }

// ---- Transaction ----

// Runs one statement of no parameters through the statement cache.
static DbResult<void> run_statement(Connection& conn, std::string_view sql) {
  auto st = conn.prepare(sql);
  if (!st) return st.error();
  if (auto r = st->execute(); !r) return r.error();
  return {};
}

DbResult<Transaction> Transaction::begin(Connection& conn, std::string_view begin_sql) {
  // No Transaction exists when BEGIN fails, so nothing will roll back a transaction that this call
  // did not open.
  if (auto r = run_statement(conn, begin_sql); !r) return r.error();
  return Transaction(conn);
}

Transaction::~Transaction() {
  if (conn_) rollback();
}

void Transaction::rollback() {
  // SQLite ends the transaction by itself after some errors, such as a full disk; ROLLBACK would
  // then fail, so it is sent only while one is open. Clearing conn_ keeps the destructor from
  // trying again.
  if (conn_->in_transaction()) (void)run_statement(*conn_, "ROLLBACK");
  conn_ = nullptr;
}

DbResult<void> Transaction::commit() {
  // A COMMIT that fails, for instance on a busy database, can leave the transaction open, hence
  // the rollback. Either way conn_ ends up null, so commit must not be called a second time.
  auto r = run_statement(*conn_, "COMMIT");
  if (!r) {
    rollback();
    return r.error();
  }
  conn_ = nullptr;
  return {};
}

}  // namespace ostrel::db

// A thin RAII layer over the SQLite C API, used only inside src/db.
//
//   auto st = conn.prepare("SELECT a, b FROM t WHERE id = ?");
//   if (!st) return st.error();
//   if (auto r = st->bind_all(id); !r) return r.error();
//   return query_optional(*st, from_row);
//
// Every failure is an AppError of kind Database carrying SQLite's extended
// result code and message unchanged (DbError); conversions of our own (a column
// of the wrong type, an integer out of range, no row) carry code 0.
// A statement's destructor hands it back to its connection, which keeps one
// idle statement per text for the next prepare of that text; a Transaction
// rolls back unless committed. Values are always bound by position, never formatted into
// statement text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "src/app/app_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ostrel::db {

// Repositories return their value or AppError::Database (the SQLite error).
template <class T>
using DbResult = Result<T>;

using Bytes = std::vector<std::uint8_t>;

// An AppError of kind Database with our own message (code 0).
AppError wrapper_error(std::string message);
// True when the error is SQLite's constraint violation (any extended form).
bool is_constraint_violation(const AppError& err);

// Current time as whole Unix seconds (UTC).
std::int64_t unix_now();

// n question marks joined by "," with no spaces; "" for 0.
std::string sql_placeholders(std::size_t n);

// The texts as one JSON array text, bound as a single value and read in SQL
// with "IN (SELECT value FROM json_each(?))": a list of any length takes one
// parameter, so SQLite's parameter limit never applies. Invalid UTF-8 is
// replaced, so such a text matches nothing.
std::string sql_json_text_list(std::span<const std::string> texts);

class Stmt;

// One open SQLite connection; closed by the destructor. Not thread-safe: the
// Database mutex serialises every use.
class Connection {
 public:
  // Opens (creating when absent) with read-write, create, URI names and no
  // SQLite-internal mutex. Extended result codes are switched on.
  static DbResult<std::unique_ptr<Connection>> open(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a batch of statements, stopping at the first failure.
  DbResult<void> exec(std::string_view sql);
  DbResult<Stmt> prepare(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // True while a transaction is open.
  bool in_transaction() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  AppError last_error() const;
  // Takes back a statement whose Stmt ended: kept idle for the next prepare
  // of its text, or finalised.
  void release(sqlite3_stmt* stmt);
  friend class Stmt;
  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*, std::less<>> idle_;
};

// A value bound as SQL NULL.
struct Null {};

class Stmt {
 public:
  Stmt(Stmt&& other) noexcept
      : stmt_(std::exchange(other.stmt_, nullptr)), conn_(other.conn_), owner_(other.owner_) {}
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  // Binding by 1-based position. Texts and blobs are copied by SQLite.
  DbResult<void> bind(int index, std::int64_t v);
  DbResult<void> bind(int index, std::string_view v);
  DbResult<void> bind(int index, std::span<const std::uint8_t> v);
  DbResult<void> bind(int index, Null);
  DbResult<void> bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  DbResult<void> bind(int index, const char* v) { return bind(index, std::string_view(v)); }
  DbResult<void> bind(int index, const Bytes& v) { return bind(index, std::span<const std::uint8_t>(v)); }
  DbResult<void> bind(int index, std::int32_t v) { return bind(index, static_cast<std::int64_t>(v)); }
  DbResult<void> bind(int index, bool v) { return bind(index, std::int64_t{v ? 1 : 0}); }
  template <class T>
  DbResult<void> bind(int index, const std::optional<T>& v) {
    if (!v) return bind(index, Null{});
    return bind(index, *v);
  }

  int parameter_count() const;

  // Binds every argument in order at positions 1..n; fails when n differs
  // from the statement's parameter count.
  template <class... Args>
  DbResult<void> bind_all(const Args&... args) {
    if (auto r = check_count(static_cast<int>(sizeof...(Args))); !r) return r;
    int index = 0;
    DbResult<void> result{};
    ((result = result ? bind(++index, args) : result), ...);
    return result;
  }

  // Makes the statement ready to be bound and run again.
  void reset();

  // Advances: true when a row is ready, false when done.
  DbResult<bool> step();
  // Steps until done; answers the rows changed.
  DbResult<std::int64_t> execute();

  // Column access for Row.
  int column_type(int col) const;
  std::int64_t column_int64(int col) const;
  std::string column_text(int col) const;
  Bytes column_blob(int col) const;
  std::string column_name(int col) const;

 private:
  friend class Connection;
  Stmt(sqlite3_stmt* stmt, sqlite3* conn, Connection* owner) : stmt_(stmt), conn_(conn), owner_(owner) {}
  DbResult<void> check_count(int given) const;
  sqlite3_stmt* stmt_;
  sqlite3* conn_;
  Connection* owner_;  // takes the statement back; null: finalised instead
};

// Strict typed reads of the current row. The first failing read is kept and
// every later read returns a default value, so a whole record can be built
// in field order and checked once with finish().
class Row {
 public:
  explicit Row(Stmt& st) : st_(st) {}

  template <class T>
  T get(int col) {
    if constexpr (is_optional<T>::value) {
      using V = typename T::value_type;
      if (error_) return std::nullopt;
      if (is_null(col)) return std::nullopt;
      return get<V>(col);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      return read_int64(col);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
      return read_int32(col);
    } else if constexpr (std::is_same_v<T, bool>) {
      return read_int32(col) != 0;
    } else if constexpr (std::is_same_v<T, std::string>) {
      return read_text(col);
    } else if constexpr (std::is_same_v<T, Bytes>) {
      return read_blob(col);
    } else {
      static_assert(sizeof(T) == 0, "unsupported column type");
    }
  }

  bool ok() const { return !error_.has_value(); }
  // The value when every read succeeded, else the first error.
  template <class T>
  DbResult<T> finish(T value) {
    if (error_) return *error_;
    return value;
  }

 private:
  template <class T>
  struct is_optional : std::false_type {};
  template <class T>
  struct is_optional<std::optional<T>> : std::true_type {};

  bool is_null(int col) const;
  std::int64_t read_int64(int col);
  std::int32_t read_int32(int col);
  std::string read_text(int col);
  Bytes read_blob(int col);
  bool expect(int col, int type);

  Stmt& st_;
  std::optional<AppError> error_;
};

// Reads every row with from_row; the first failing row fails the whole read.
template <class F>
auto query_list(Stmt& st, F&& from_row) -> DbResult<std::vector<typename std::invoke_result_t<F, Row&>::value_type>> {
  using T = typename std::invoke_result_t<F, Row&>::value_type;
  std::vector<T> out;
  for (;;) {
    auto more = st.step();
    if (!more) return more.error();
    if (!*more) return out;
    Row row(st);
    auto item = from_row(row);
    if (!item) return item.error();
    out.push_back(std::move(*item));
  }
}

// Reads the first row with from_row, or nothing when there is none.
template <class F>
auto query_optional(Stmt& st, F&& from_row) -> DbResult<std::optional<typename std::invoke_result_t<F, Row&>::value_type>> {
  using T = typename std::invoke_result_t<F, Row&>::value_type;
  auto more = st.step();
  if (!more) return more.error();
  if (!*more) return std::optional<T>{};
  Row row(st);
  auto item = from_row(row);
  if (!item) return item.error();
  return std::optional<T>(std::move(*item));
}

// Reads column 0 of the first row as T; "Query returned no rows" without one.
template <class T>
DbResult<T> query_scalar(Stmt& st) {
  auto more = st.step();
  if (!more) return more.error();
  if (!*more) return wrapper_error("Query returned no rows");
  Row row(st);
  T v = row.get<T>(0);
  return row.finish(std::move(v));
}

// Prepares, binds and runs a statement that returns no rows; answers the rows changed.
template <class... Args>
DbResult<std::int64_t> execute(Connection& conn, std::string_view sql, const Args&... args) {
  auto st = conn.prepare(sql);
  if (!st) return st.error();
  if (auto r = st->bind_all(args...); !r) return r.error();
  return st->execute();
}

// Prepares and binds a statement.
template <class... Args>
DbResult<Stmt> prepare_bound(Connection& conn, std::string_view sql, const Args&... args) {
  auto st = conn.prepare(sql);
  if (!st) return st.error();
  if (auto r = st->bind_all(args...); !r) return r.error();
  return st;
}

// "BEGIN DEFERRED" (or the given statement) now; "ROLLBACK" on destruction
// unless commit() succeeded. A failing ROLLBACK is ignored.
class Transaction {
 public:
  static DbResult<Transaction> begin(Connection& conn, std::string_view begin_sql = "BEGIN DEFERRED");
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  // "COMMIT"; on failure the transaction is rolled back and the error returned.
  DbResult<void> commit();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  void rollback();
  Connection* conn_;
};

}  // namespace ostrel::db

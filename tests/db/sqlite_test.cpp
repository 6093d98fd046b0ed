// The SQLite layer: strict typed reads, positional binding and transactions.
#include "src/db/sqlite.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "tests/db/db_test_util.h"

namespace ostrel::db {
namespace {

// A test starts with its own in-memory database, which goes when conn_ does, so no rows pass
// between tests. Column v has no declared type, so SQLite converts nothing on insert: '42' stays
// text and 4.5 stays real, which the strict read cases rely on. read_back has to be public because
// the case lambdas call it through a SqliteTest reference from a derived test class.
class SqliteTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto c = Connection::open(":memory:");
    ASSERT_TRUE(c);
    conn_ = std::move(*c);
    ASSERT_TRUE(conn_->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v)"));
  }

  // Stores one value in t (as the given SQL literal) and reads column 0 of it.
  template <class T>
  DbResult<T> read_back(const std::string& literal) {
    // Emptied first, so the SELECT without a WHERE clause finds just the new row. EXPECT is used
    // because ASSERT cannot return from a function that has a value to return.
    EXPECT_TRUE(conn_->exec("DELETE FROM t"));
    EXPECT_TRUE(conn_->exec("INSERT INTO t (v) VALUES (" + literal + ")"));
    auto st = conn_->prepare("SELECT v FROM t");
    if (!st) return st.error();
    return query_scalar<T>(*st);
  }

  std::unique_ptr<Connection> conn_;
};

TEST_F(SqliteTest, strict_reads_accept_only_their_storage_class) {
  struct Case {
    const char* name;
    const char* literal;
    // Type-erased, so that one table can mix reads of different C++ types; the lambdas below turn
    // what they read into text for the comparison.
    std::function<DbResult<std::string>(SqliteTest&, const std::string&)> read;
    const char* expected;  // the value as text, or the error message
  };
  auto as_i64 = [](SqliteTest& t, const std::string& l) -> DbResult<std::string> {
    auto r = t.read_back<std::int64_t>(l);
    if (!r) return r.error();
    return std::to_string(*r);
  };
  auto as_i32 = [](SqliteTest& t, const std::string& l) -> DbResult<std::string> {
    auto r = t.read_back<std::int32_t>(l);
    if (!r) return r.error();
    return std::to_string(*r);
  };
  auto as_text = [](SqliteTest& t, const std::string& l) -> DbResult<std::string> { return t.read_back<std::string>(l); };
  auto as_blob = [](SqliteTest& t, const std::string& l) -> DbResult<std::string> {
    auto r = t.read_back<Bytes>(l);
    if (!r) return r.error();
    return "blob of " + std::to_string(r->size());
  };
  // Two layers have to stay apart: the outer result says whether the read failed, the inner
  // optional whether the column was NULL.
  auto as_opt_i64 = [](SqliteTest& t, const std::string& l) -> DbResult<std::string> {
    auto r = t.read_back<std::optional<std::int64_t>>(l);
    if (!r) return r.error();
    return *r ? std::to_string(**r) : "absent";
  };
  // The int32 cases sit on the edge: -2147483648 is the lowest value that fits, while 2147483648
  // is one above the highest. That one has the right storage class and fails only on narrowing,
  // hence its different message.
  const Case cases[] = {
      {"integer", "42", as_i64, "42"},
      {"null_as_integer", "NULL", as_i64, "Invalid column type Null at index: 0, name: v"},
      {"text_as_integer", "'42'", as_i64, "Invalid column type Text at index: 0, name: v"},
      {"real_as_integer", "4.5", as_i64, "Invalid column type Real at index: 0, name: v"},
      {"int32_in_range", "-2147483648", as_i32, "-2147483648"},
      {"int32_out_of_range", "2147483648", as_i32, "Integer 2147483648 out of range at index 0"},
      {"text", "'hi'", as_text, "hi"},
      {"blob_as_text", "x'6869'", as_text, "Invalid column type Blob at index: 0, name: v"},
      {"blob", "x'0102'", as_blob, "blob of 2"},
      {"empty_blob", "x''", as_blob, "blob of 0"},
      {"text_as_blob", "'ab'", as_blob, "Invalid column type Text at index: 0, name: v"},
      {"optional_null", "NULL", as_opt_i64, "absent"},
      {"optional_wrong_type", "'7'", as_opt_i64, "Invalid column type Text at index: 0, name: v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.read(*this, c.literal);
    // No flag says which outcome is expected. If '42' were wrongly read as the integer 42, it
    // would be compared with the error message and fail here.
    if (r) {
      EXPECT_EQ(*r, c.expected);
    } else {
      EXPECT_EQ(r.error().kind(), ErrorKind::Database);
      EXPECT_EQ(r.error().text(), c.expected);
      // The step itself succeeded and the value was refused while being read, so there is no
      // SQLite failure code to carry.
      EXPECT_EQ(r.error().db_error()->code, 0);
    }
  }
}

TEST_F(SqliteTest, first_failing_column_decides_the_error) {
  ASSERT_TRUE(conn_->exec("INSERT INTO t (v) VALUES (NULL)"));
  auto st = conn_->prepare("SELECT id, v, 'x' FROM t");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  // Row's get hands back a plain value even when the column has the wrong type, so the three can
  // be added unchecked. The failure stays in the row until finish, which then answers it in place
  // of the sum.
  Row row(*st);
  auto id = row.get<std::int64_t>(0);
  auto v = row.get<std::int64_t>(1);      // fails first
  auto third = row.get<std::int64_t>(2);  // would fail too
  auto r = row.finish(id + v + third);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Invalid column type Null at index: 1, name: v");
}

TEST_F(SqliteTest, binds_by_position_and_checks_the_count) {
  // Pasted into the SQL, this value would close the string and drop the table. Reading it back
  // unchanged below shows that it travelled as data.
  auto ok = execute(*conn_, "INSERT INTO t (id, v) VALUES (?, ?)", std::int64_t{7}, std::string("a'); DROP TABLE t; --"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 1);
  auto st = prepare_bound(*conn_, "SELECT v FROM t WHERE id = ?", std::int64_t{7});
  ASSERT_TRUE(st);
  EXPECT_EQ(*query_scalar<std::string>(*st), "a'); DROP TABLE t; --");

  // SQLite itself would treat the unbound second parameter as NULL and insert the row, so the
  // count has to be checked before the statement runs.
  auto too_few = execute(*conn_, "INSERT INTO t (id, v) VALUES (?, ?)", std::int64_t{8});
  ASSERT_FALSE(too_few);
  EXPECT_EQ(too_few.error().text(), "Wrong number of parameters passed to query. Got 1, needed 2");

  // A row that does not exist is no error while preparing or binding; it shows only when
  // query_scalar steps and finds nothing.
  auto none = prepare_bound(*conn_, "SELECT v FROM t WHERE id = ?", std::int64_t{99});
  ASSERT_TRUE(none);
  auto missing = query_scalar<std::string>(*none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Query returned no rows");
}

TEST_F(SqliteTest, sqlite_errors_keep_code_and_message) {
  ASSERT_TRUE(conn_->exec("CREATE TABLE u (k TEXT UNIQUE)"));
  ASSERT_TRUE(execute(*conn_, "INSERT INTO u VALUES (?)", "a"));
  auto dup = execute(*conn_, "INSERT INTO u VALUES (?)", "a");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(is_constraint_violation(dup.error()));
  EXPECT_EQ(dup.error().text(), "UNIQUE constraint failed: u.k");
  // text() is the bare SQLite message, while display() puts the kind of error in front of it.
  EXPECT_EQ(dup.error().display(), "Database error: UNIQUE constraint failed: u.k");

  // Column names are resolved while the statement is compiled, so this fails in prepare, before
  // any step.
  auto bad = conn_->prepare("SELECT nope FROM u");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "no such column: nope");
  EXPECT_FALSE(is_constraint_violation(bad.error()));
}

TEST_F(SqliteTest, transaction_rolls_back_unless_committed) {
  {
    // The block ends tx before the connection, so its destructor does the rollback that the checks
    // below look for.
    auto tx = Transaction::begin(*conn_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn_->exec("INSERT INTO t (v) VALUES (1)"));
    EXPECT_TRUE(conn_->in_transaction());
  }
  EXPECT_FALSE(conn_->in_transaction());
  auto count = conn_->prepare("SELECT COUNT(*) FROM t");
  EXPECT_EQ(*query_scalar<std::int64_t>(*count), 0);

  {
    auto tx = Transaction::begin(*conn_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn_->exec("INSERT INTO t (v) VALUES (1)"));
    // After a commit, the destructor at the end of the block must not undo anything. The count of
    // 1 below also shows that the first block's row never came back.
    ASSERT_TRUE(tx->commit());
  }
  auto again = conn_->prepare("SELECT COUNT(*) FROM t");
  EXPECT_EQ(*query_scalar<std::int64_t>(*again), 1);
}

// Statements come back to the connection when their Stmt ends and are reused
// for the same text: a reused one starts unbound and at its first row, one in
// use is never handed out twice, and one dropped mid-read holds no lock.
TEST_F(SqliteTest, reused_statements_start_afresh) {
  ASSERT_TRUE(conn_->exec("INSERT INTO t (id, v) VALUES (1, 'a'), (2, 'b'), (3, 'c')"));
  const std::string_view by_id = "SELECT v FROM t WHERE id = ?";
  // st ends with the call, so the second read can get the first one's statement back. If that were
  // not reset and bound anew, read(2) could still answer "a".
  auto read = [&](std::int64_t id) {
    auto st = prepare_bound(*conn_, by_id, id);
    return query_scalar<std::string>(*st);
  };
  EXPECT_EQ(*read(1), "a");
  EXPECT_EQ(*read(2), "b");
  {
    // The earlier binding is gone: the parameter reads as NULL.
    auto unbound = conn_->prepare(by_id);
    ASSERT_TRUE(unbound);
    // In SQL, id = NULL is not true for any row, so nothing is found. A binding left over from
    // read(2) would find 'b'.
    EXPECT_FALSE(*unbound->step());
  }

  // Two of one text at once, one nested in the other's read.
  const std::string_view all = "SELECT id FROM t ORDER BY id";
  auto outer = conn_->prepare(all);
  ASSERT_TRUE(outer);
  std::vector<std::int64_t> pairs;
  while (*outer->step()) {
    auto inner = conn_->prepare(all);
    ASSERT_TRUE(inner);
    auto ids = query_list(*inner, [](Row& r) { return r.finish(r.get<std::int64_t>(0)); });
    ASSERT_TRUE(ids);
    // The outer id times ten plus the inner row count: three rows inside ids 1, 2 and 3 give 13,
    // 23 and 33. An inner read sharing the outer's statement would move its position and change
    // the list.
    pairs.push_back(outer->column_int64(0) * 10 + static_cast<std::int64_t>(ids->size()));
  }
  EXPECT_EQ(pairs, (std::vector<std::int64_t>{13, 23, 33}));

  {
    // A read dropped after its first row, inside a transaction that then commits.
    auto tx = Transaction::begin(*conn_, "BEGIN IMMEDIATE");
    ASSERT_TRUE(tx);
    {
      // Stops at the first of three rows, so the statement is unfinished when its scope ends,
      // ahead of the delete and the commit.
      auto partial = conn_->prepare(all);
      ASSERT_TRUE(*partial->step());
    }
    ASSERT_TRUE(execute(*conn_, "DELETE FROM t WHERE id = ?", std::int64_t{3}));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_FALSE(conn_->in_transaction());
  auto left = conn_->prepare(all);
  EXPECT_EQ(*query_list(*left, [](Row& r) { return r.finish(r.get<std::int64_t>(0)); }),
            (std::vector<std::int64_t>{1, 2}));

  // A kept statement follows a change of the schema.
  const std::string_view star = "SELECT * FROM t WHERE id = 1";
  {
    // Compiled while t has two columns, then handed back at the end of the block, so the same text
    // is already known when the ALTER runs.
    auto before = conn_->prepare(star);
    ASSERT_TRUE(*before->step());
    EXPECT_EQ(before->column_name(1), "v");
  }
  ASSERT_TRUE(conn_->exec("ALTER TABLE t ADD COLUMN w DEFAULT 'x'"));
  auto after = conn_->prepare(star);
  ASSERT_TRUE(after);
  // The star has to be expanded again to take in w; the existing row 1 shows the column's default,
  // 'x'.
  ASSERT_TRUE(*after->step());
  EXPECT_EQ(after->column_name(2), "w");
  EXPECT_EQ(after->column_text(2), "x");
}

TEST_F(SqliteTest, many_distinct_texts_each_answer_their_own) {
  // More texts than the connection keeps, twice over.
  for (int round = 0; round < 2; ++round) {
    for (std::int64_t i = 0; i < 600; ++i) {
      auto st = conn_->prepare("SELECT " + std::to_string(i) + " + ?");
      ASSERT_TRUE(st);
      ASSERT_TRUE(st->bind_all(std::int64_t{round}));
      // Text 5 gives 5 in the first round and 6 in the second, so a statement of another text or
      // an old binding would show as a wrong sum.
      ASSERT_EQ(*query_scalar<std::int64_t>(*st), i + round);
    }
  }
}

// A write waits while another connection to the file reads, instead of
// failing with "database is locked".
TEST(SqliteFile, a_write_waits_for_another_connections_read) {
  // A real file is needed, because two connections opened on ":memory:" would each get a separate
  // database.
  test::TempDir dir;
  const std::string path = (dir.path() / "shared.db").string();
  auto writer = Connection::open(path).value();
  auto reader = Connection::open(path).value();
  ASSERT_TRUE(writer->exec("CREATE TABLE t (v)"));
  ASSERT_TRUE(writer->exec("INSERT INTO t VALUES (1)"));

  // Lets the writer begin only once the reader stands on a row; otherwise it might finish before
  // there was any read to wait for.
  std::promise<void> reading;
  std::thread holder([&] {
    auto tx = Transaction::begin(*reader);
    auto st = reader->prepare("SELECT v FROM t");
    ASSERT_TRUE(tx && st && *st->step());
    reading.set_value();
    // st stays on its row during the sleep, which keeps the read open while the other thread
    // writes and commits.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  reading.get_future().wait();
  auto tx = Transaction::begin(*writer);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(execute(*writer, "INSERT INTO t VALUES (?)", std::int64_t{2}));
  // The result is checked only after the join, since leaving the test with a joinable thread would
  // terminate the process.
  auto committed = tx->commit();
  holder.join();
  ASSERT_TRUE(committed) << committed.error().display();
  auto count = writer->prepare("SELECT COUNT(*) FROM t");
  EXPECT_EQ(*query_scalar<std::int64_t>(*count), 2);
}

TEST(SqlPlaceholders, joins_question_marks_without_spaces) {
  // n marks take n - 1 commas, and zero gives an empty text, not a stray comma.
  EXPECT_EQ(sql_placeholders(0), "");
  EXPECT_EQ(sql_placeholders(1), "?");
  EXPECT_EQ(sql_placeholders(2), "?,?");
  EXPECT_EQ(sql_placeholders(3), "?,?,?");
}

}  // namespace
}  // namespace ostrel::db

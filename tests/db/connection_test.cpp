// The database handle: opening, the connection lock and its poisoning.
#include "src/db/connection.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "tests/db/db_test_util.h"

namespace ostrel::db {
namespace {

using test::query_int;
using test::TempDir;

TEST(DatabaseOpen, creates_missing_folders_and_turns_foreign_keys_on) {
  TempDir dir;
  const auto file = dir.path() / "a" / "b" / "ostrel.db";
  auto db = Database::open(file);
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ((*db)->path(), file);
  // SQLite keeps this setting per connection, so it must be turned on at each open and is not
  // stored in the file.
  EXPECT_EQ(query_int(**db, "PRAGMA foreign_keys"), 1);
  // A negative cache size counts KiB rather than pages: 32768 KiB is 32 MiB.
  EXPECT_EQ(query_int(**db, "PRAGMA cache_size"), -32768);
}

// The store writes ahead and syncs every commit; a process killed right
// after a commit keeps it.
TEST(DatabaseOpen, writes_ahead_and_keeps_a_commit_through_a_kill) {
  TempDir dir;
  const auto file = dir.path() / "ostrel.db";
  {
    auto db = Database::open(file);
    ASSERT_TRUE(db) << db.error().display();
    auto guard = (*db)->conn();
    auto st = guard->prepare("PRAGMA journal_mode");
    EXPECT_EQ(query_optional(*st, [](Row& r) { return r.finish(r.get<std::string>(0)); }).value(), "wal");
  }
  EXPECT_EQ(query_int(*Database::open(file).value(), "PRAGMA synchronous"), 2);  // FULL
  // The block runs in a child process. SIGKILL skips all destructors, so the database is never
  // closed in order; if the open or the draw fails, exit code 1 fails the check instead. _Exit
  // skips destructors too, which keeps the child from removing the folder the parent still uses.
  EXPECT_EXIT(
      {
        auto db = Database::open(file);
        if (db && (*db)->next_send_counter("c")) ::raise(SIGKILL);
        std::_Exit(1);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  // Closing the last connection normally removes this file, so its presence shows the commit was
  // left in the log.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "ostrel.db-wal"));
  auto db = Database::open(file);
  ASSERT_TRUE(db) << db.error().display();
  // The killed child drew 1; getting 2 proves that draw was recovered from the log.
  EXPECT_EQ((*db)->next_send_counter("c").value(), 2u);
}

TEST(DatabaseOpen, refuses_bad_paths_before_sqlite_sees_them) {
  TempDir dir;
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::string message_prefix;
  };
  const std::string blocked = (dir.path() / "file").string();
  { std::ofstream(blocked) << "x"; }
  // The NUL case passes its length, 6, because a plain literal would end after "a".
  const Case cases[] = {
      {"not_utf8", dir.path() / std::string("bad\xff.db"), "Invalid path: "},
      {"nul_byte", dir.path() / std::string("a\0b.db", 6), "nul byte found in provided data at position: "},
      {"parent_is_a_file", std::filesystem::path(blocked) / "ostrel.db", "Invalid path: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = Database::open(c.path);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().kind(), ErrorKind::Database);
    // rfind from position 0 is a starts-with test; the rest of the message depends on the path.
    EXPECT_EQ(db.error().text().rfind(c.message_prefix, 0), 0u) << db.error().text();
  }
}

TEST(DatabaseOpen, sqlite_open_failure_is_returned) {
  TempDir dir;
  // A folder cannot be opened as a database file.
  auto db = Database::open(dir.path());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind(), ErrorKind::Database);
  EXPECT_NE(db.error().db_error()->code, 0);
}

TEST(ConnectionLock, serialises_counter_draws_across_threads) {
  auto db = test::open_memory_db();
  ASSERT_TRUE(db);
  constexpr int kThreads = 4;
  constexpr int kDraws = 50;
  // Sized before the threads start, so nothing reallocates and each thread appends to its own
  // vector without a lock.
  std::vector<std::vector<std::int64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kDraws; ++i) {
        auto v = db->next_lamport_clock("author");
        if (v) drawn[static_cast<std::size_t>(t)].push_back(*v);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::int64_t> all;
  for (const auto& d : drawn) all.insert(d.begin(), d.end());
  // A failed or repeated draw leaves fewer than 200 distinct values; with a highest value of 200
  // as well, the draws are exactly 1 to 200.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kDraws));
  EXPECT_EQ(*all.rbegin(), kThreads * kDraws);
}

TEST(ConnectionLock, holder_ending_by_exception_poisons_and_the_lock_is_taken_over) {
  auto db = test::open_memory_db();
  ASSERT_TRUE(db);
  {
    auto guard = db->conn();  // released normally
  }
  EXPECT_FALSE(db->poisoned());

  try {
    // The guard is taken before the throw and destroyed by the unwinding, which is what sets the
    // mark.
    auto guard = db->conn();
    ASSERT_TRUE(guard->exec("CREATE TABLE scratch (x)"));
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(db->poisoned());

  // Later takes log and go on with the same connection; the mark stays.
  auto clock = db->next_lamport_clock("a");
  ASSERT_TRUE(clock);
  EXPECT_EQ(*clock, 1);
  // The table lives only in this in-memory connection. A count of 0, not the -1 query_int gives on
  // failure, proves the connection was not replaced.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM scratch"), 0);
  EXPECT_TRUE(db->poisoned());
}

TEST(ConnectionLock, guard_used_wholly_inside_unwinding_does_not_poison) {
  auto db = test::open_memory_db();
  ASSERT_TRUE(db);
  // The destructor runs while the exception is already in flight, so the guard is both taken and
  // released during unwinding. Only an exception that starts while the guard is held may poison
  // the lock.
  struct UsesDbInDestructor {
    Database* db;
    ~UsesDbInDestructor() { auto guard = db->conn(); }
  };
  try {
    UsesDbInDestructor user{db.get()};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(db->poisoned());
}

}  // namespace
}  // namespace ostrel::db

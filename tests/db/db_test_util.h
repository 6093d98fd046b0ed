// Helpers shared by the store tests: fresh databases and one-line queries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/db/connection.h"

namespace ostrel::db::test {

// A migrated in-memory database; fails the test when it cannot be opened.
inline std::shared_ptr<Database> open_memory_db() {
  auto db = Database::open(":memory:");
  EXPECT_TRUE(db) << (db ? "" : db.error().display());
  return db ? *db : nullptr;
}

// A temporary folder removed when the test ends.
class TempDir {
 public:
  TempDir() {
    auto base = std::filesystem::temp_directory_path() /
                ("ostrel-db-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    path_ = base;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

// Runs a statement that returns no rows; fails the test on error.
inline void exec_sql(Database& db, const std::string& sql) {
  auto guard = db.conn();
  auto r = guard->exec(sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().display();
}

// Column 0 of the first row of a query as an integer (-1 when NULL or absent).
inline std::int64_t query_int(Database& db, const std::string& sql) {
  auto guard = db.conn();
  auto st = guard->prepare(sql);
  EXPECT_TRUE(st) << sql;
  if (!st) return -1;
  auto v = query_optional(*st, [](Row& r) { return r.finish(r.get<std::optional<std::int64_t>>(0)); });
  if (!v || !*v || !**v) return -1;
  return ***v;
}

// Column 0 of every row as text ("NULL" for NULL).
inline std::vector<std::string> query_texts(Database& db, const std::string& sql) {
  auto guard = db.conn();
  auto st = guard->prepare(sql);
  EXPECT_TRUE(st) << sql;
  if (!st) return {};
  auto v = query_list(*st, [](Row& r) { return r.finish(r.get<std::optional<std::string>>(0).value_or("NULL")); });
  EXPECT_TRUE(v);
  return v ? *v : std::vector<std::string>{};
}

// Rows of the conversation summaries that a recount from messages does not
// give, and recounted rows they lack, one text line each; empty when they agree.
inline std::vector<std::string> conversation_summary_mismatch(Database& db) {
  const std::string latest = "SELECT conversation_id || '|' || sent_at || '|' || message_row FROM conversation_latest";
  const std::string latest_recount =
      "SELECT m.conversation_id || '|' || m.sent_at || '|' || MIN(m.id) FROM messages m "
      "WHERE m.sent_at = (SELECT MAX(x.sent_at) FROM messages x WHERE x.conversation_id = m.conversation_id) "
      "GROUP BY m.conversation_id";
  const std::string unread =
      "SELECT conversation_id || '|' || recipient_peer_id || '|' || unread_count FROM conversation_unread";
  const std::string unread_recount =
      "SELECT conversation_id || '|' || recipient_peer_id || '|' || COUNT(*) FROM messages "
      "WHERE status IN ('sent', 'delivered') GROUP BY conversation_id, recipient_peer_id";
  std::vector<std::string> out;
  for (const auto& [kept, recount] : {std::pair{latest, latest_recount}, std::pair{unread, unread_recount}}) {
    for (auto& line : query_texts(db, kept + " EXCEPT " + recount)) out.push_back("kept only: " + line);
    for (auto& line : query_texts(db, recount + " EXCEPT " + kept)) out.push_back("recount only: " + line);
  }
  return out;
}

}  // namespace ostrel::db::test

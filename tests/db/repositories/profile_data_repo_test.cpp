// Erasing a profile's data leaves none of it readable in the store's files.
#include "src/db/repositories/profile_data_repo.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "src/db/repositories/contacts_repo.h"
#include "tests/db/db_test_util.h"

namespace ostrel::db {
namespace {

using test::query_int;
using test::TempDir;

std::string file_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ProfileDataErase, leaves_the_erased_rows_in_neither_the_file_nor_its_log_nor_a_journal) {
  TempDir dir;
  const auto file = dir.path() / "ostrel.db";
  const std::string marker = "display-name-that-must-go-7f3a";
  auto db = Database::open(file);
  ASSERT_TRUE(db) << db.error().display();
  ASSERT_TRUE(insert_contact(**db, "12D3KooWMarker", Bytes(32, 1), Bytes(32, 2), marker, std::nullopt, std::nullopt));
  // Rows over more pages than the emptied schema takes, some of them only in
  // the log, others already copied into the file; and a rollback journal an
  // older build left beside it.
  {
    auto guard = (*db)->conn();
    ASSERT_TRUE(guard->exec(R"(
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500)
      INSERT INTO messages (message_id, conversation_id, sender_peer_id, recipient_peer_id, content_encrypted,
                            lamport_clock, sent_at)
      SELECT 'm' || i, 'c', 'a', 'b', CAST(')" + marker + R"(' || printf('%.600c', 'x') AS BLOB), i, i FROM n;)"));
  }
  {
    auto guard = (*db)->conn();
    ASSERT_TRUE(guard->exec("PRAGMA wal_checkpoint(PASSIVE);"));
    ASSERT_TRUE(guard->exec("UPDATE contacts SET display_name = display_name || ' again'"));
  }
  const auto wal = dir.path() / "ostrel.db-wal";
  const auto journal = dir.path() / "ostrel.db-journal";
  { std::ofstream(journal, std::ios::binary) << marker; }
  ASSERT_NE(file_bytes(file).find(marker), std::string::npos);
  ASSERT_NE(file_bytes(wal).find(marker), std::string::npos);

  ASSERT_TRUE(erase_profile_data(**db));

  EXPECT_EQ(query_int(**db, "SELECT COUNT(*) FROM contacts"), 0);
  EXPECT_EQ(file_bytes(file).find(marker), std::string::npos);
  EXPECT_EQ(file_bytes(wal).find(marker), std::string::npos);
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);
  EXPECT_FALSE(std::filesystem::exists(journal));
  // The store goes on writing after the log was emptied, and reopens.
  ASSERT_TRUE(insert_contact(**db, "12D3KooWAfter", Bytes(32, 1), Bytes(32, 2), "after", std::nullopt, std::nullopt));
  EXPECT_EQ(query_int(**db, "SELECT COUNT(*) FROM contacts"), 1);
  db->reset();
  EXPECT_EQ(query_int(*Database::open(file).value(), "SELECT COUNT(*) FROM contacts"), 1);
}

}  // namespace
}  // namespace ostrel::db

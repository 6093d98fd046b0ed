// Schema and migrations: the final schema, upgrades from every earlier
// version, carried-over data and atomic failure.
#include "src/db/migrations.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "src/db/connection.h"
#include "tests/db/db_test_util.h"

namespace ostrel::db {
namespace {

using test::exec_sql;
using test::query_int;
using test::query_texts;
using test::TempDir;

// Reads the snapshot from the source tree. The environment variable wins, which helps when
// __FILE__ is relative or the tests run away from where they were built.
std::string expected_schema() {
  const char* root = std::getenv("OSTREL_SOURCE_DIR");
  const std::filesystem::path base =
      root ? std::filesystem::path(root) / "tests/db" : std::filesystem::path(__FILE__).parent_path();
  std::ifstream in(base / "testdata/schema.sql");
  // Not an ASSERT, because those need a void function; a missing file is reported here and then
  // yields an empty string that fails the comparison too.
  EXPECT_TRUE(in) << "missing testdata/schema.sql";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every schema object's DDL, tables first, one statement per ";\n".
std::string schema_of(Database& db) {
  // Indexes that SQLite makes itself for UNIQUE and PRIMARY KEY have no SQL and are skipped. The
  // fixed sort makes the text independent of creation order, so a fresh database and an upgraded
  // one can be compared.
  std::string out;
  for (const auto& sql :
       query_texts(db, "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY type DESC, name")) {
    out += sql + ";\n";
  }
  return out;
}

// A database file holding migrations 1..last only, as an older build left it.
void build_at_version(const std::filesystem::path& file, int last) {
  // A bare Connection runs no migrations, unlike Database::open, so the file stops at the version
  // asked for. It is closed on return, and the caller then opens the file afresh.
  auto conn = Connection::open(file.string());
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->exec("PRAGMA foreign_keys = ON;"));
  // Migrations build on one another and must run in order from 1; each one also records its
  // number, which the final check relies on.
  for (int n = 1; n <= last; ++n) {
    auto r = apply_migration(**conn, n);
    ASSERT_TRUE(r) << "migration " << n << ": " << r.error().display();
  }
  ASSERT_EQ(read_schema_version(**conn), last);
}

// Runs SQL on a closed database file through a short-lived connection.
void exec_on_file(const std::filesystem::path& file, const std::string& sql) {
  // Going through Database::open here would upgrade the file before the test has prepared its old
  // state.
  auto conn = Connection::open(file.string());
  ASSERT_TRUE(conn);
  auto r = (*conn)->exec(sql);
  ASSERT_TRUE(r) << r.error().display();
}

TEST(Schema, new_database_matches_the_snapshot) {
  auto db = test::open_memory_db();
  ASSERT_TRUE(db);
  EXPECT_EQ(schema_of(*db), expected_schema());
  // SQLite adds sqlite_sequence by itself for AUTOINCREMENT tables, so it is not counted. A
  // migration that adds or drops objects must update these three totals along with the snapshot.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence'"), 32);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"), 35);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"), 7);
  EXPECT_EQ(query_int(*db, "SELECT version FROM schema_version WHERE id = 1"), kSchemaVersion);
  for (const auto& table : query_texts(*db, "SELECT name FROM sqlite_master WHERE type = 'table'")) {
    // The version table holds its one row, and SQLite manages the contents of sqlite_sequence.
    if (table == "schema_version" || table == "sqlite_sequence") continue;
    // query_int gives -1 when a query yields nothing, so 0 means the table was really counted.
    EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM " + table), 0) << table;
  }
  EXPECT_EQ(query_int(*db, "PRAGMA foreign_keys"), 1);
}

TEST(Schema, single_row_tables_refuse_a_second_row) {
  auto db = test::open_memory_db();
  ASSERT_TRUE(db);
  auto guard = db->conn();
  EXPECT_FALSE(guard->exec("INSERT INTO schema_version (id, version) VALUES (2, 1)"));
  // Id 1 is already taken by the row the migrations wrote, while id 2 above is refused by the
  // table's own rule.
  EXPECT_FALSE(guard->exec("INSERT INTO schema_version (id, version) VALUES (1, 1)"));
  ASSERT_TRUE(guard->exec("INSERT INTO local_identity (id, peer_id, public_key, x25519_public, private_key_encrypted, "
                          "display_name, created_at, updated_at) VALUES (1, 'p', x'00', x'00', x'00', 'n', 1, 1)"));
  EXPECT_FALSE(guard->exec("INSERT INTO local_identity (id, peer_id, public_key, x25519_public, private_key_encrypted, "
                           "display_name, created_at, updated_at) VALUES (2, 'q', x'00', x'00', x'00', 'n', 1, 1)"));
}

TEST(Schema, foreign_keys_cascade_and_refuse_orphans) {
  auto db = test::open_memory_db();
  ASSERT_TRUE(db);
  // Parents come before their children because foreign keys are enforced: the post before its
  // media, the relay before its boards.
  exec_sql(*db,
           "INSERT INTO posts (post_id, author_peer_id, content_type, lamport_clock, created_at, updated_at, signature) "
           "VALUES ('p1', 'a', 'text', 1, 1, 1, x'00');"
           "INSERT INTO post_media (post_id, media_hash, media_type, mime_type, file_name, file_size) "
           "VALUES ('p1', 'h', 'image', 'image/png', 'f.png', 3);"
           "INSERT INTO post_likes (post_id, liker_peer_id, timestamp, signature) VALUES ('p1', 'b', 5, x'00');"
           "INSERT INTO post_comments (comment_id, post_id, author_peer_id, author_name, content, created_at) "
           "VALUES ('c1', 'p1', 'b', 'B', 'hi', 5);"
           "INSERT INTO relay_communities (relay_peer_id, relay_address, joined_at) VALUES ('r', '/ip4/1.2.3.4', 1);"
           "INSERT INTO boards (board_id, relay_peer_id, name, cached_at) VALUES ('b1', 'r', 'General', 1);"
           "INSERT INTO board_posts (post_id, board_id, relay_peer_id, author_peer_id, lamport_clock, created_at, "
           "signature, cached_at) VALUES ('bp', 'b1', 'r', 'a', 1, 1, x'00', 1);"
           "INSERT INTO board_sync_cursors (relay_peer_id, board_id, last_post_timestamp) VALUES ('r', 'b1', 1);");
  // The insertion time comes from SQLite, stored as an integer.
  EXPECT_EQ(query_int(*db, "SELECT typeof(created_at) = 'integer' AND created_at > 0 FROM post_likes"), 1);

  {
    auto guard = db->conn();
    auto orphan = guard->exec("INSERT INTO post_likes (post_id, liker_peer_id, timestamp, signature) "
                              "VALUES ('nope', 'b', 5, x'00')");
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().text(), "FOREIGN KEY constraint failed");
  }
  exec_sql(*db, "DELETE FROM posts; DELETE FROM relay_communities;");
  // The first three tables are emptied by the deleted post, boards by the deleted relay community.
  for (const char* table : {"post_media", "post_likes", "post_comments", "boards"}) {
    EXPECT_EQ(query_int(*db, std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  // Board posts and board cursors do not cascade: they outlive both the board and the relay that
  // they name.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM board_posts"), 1);
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM board_sync_cursors"), 1);
}

// A unique index never treats two NULLs as equal. e1 and e2 differ only in event_id and both go in
// while the author is NULL; with author 'a' the same repetition, e3 then e4, is refused.
TEST(Schema, msg_events_dedup_treats_nulls_as_distinct) {
  auto db = test::open_memory_db();
  ASSERT_TRUE(db);
  const std::string insert =
      "INSERT INTO message_events (event_id, event_type, message_id, conversation_id, sender_peer_id, "
      "recipient_peer_id, lamport_clock, timestamp, signature, received_at, author_peer_id) VALUES ";
  exec_sql(*db, insert + "('e1', 'sent', 'm', 'c', 's', 'r', 1, 1, x'00', 1, NULL)");
  exec_sql(*db, insert + "('e2', 'sent', 'm', 'c', 's', 'r', 1, 1, x'00', 1, NULL)");
  exec_sql(*db, insert + "('e3', 'sent', 'm', 'c', 's', 'r', 1, 1, x'00', 1, 'a')");
  auto guard = db->conn();
  EXPECT_FALSE(guard->exec(insert + "('e4', 'sent', 'm', 'c', 's', 'r', 1, 1, x'00', 1, 'a')"));
}

// The parameter is the schema version the file starts from.
class UpgradeFrom : public ::testing::TestWithParam<int> {};

TEST_P(UpgradeFrom, every_earlier_version_reaches_the_current_schema) {
  TempDir dir;
  const auto file = dir.path() / "ostrel.db";
  build_at_version(file, GetParam());
  auto db = Database::open(file);
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_EQ(query_int(**db, "SELECT version FROM schema_version"), kSchemaVersion);
  // The DDL text must equal that of a new database, so a migration that alters a table has to
  // leave exactly the wording in the snapshot.
  EXPECT_EQ(schema_of(**db), expected_schema());
}

// Messages written by an older build are in the conversation summaries after
// the upgrade, and later writes keep them right.
TEST_P(UpgradeFrom, older_messages_are_summarised) {
  TempDir dir;
  const auto file = dir.path() / "ostrel.db";
  build_at_version(file, GetParam());
  // Ids follow insertion order, 1 to 6. The rows cover a tie in sent_at within c1 and c2, and
  // statuses that count as unread as well as some that do not.
  exec_on_file(file,
               "INSERT INTO messages (message_id, conversation_id, sender_peer_id, recipient_peer_id, "
               "content_encrypted, lamport_clock, sent_at, status) VALUES "
               "('m1', 'c1', 'bob', 'me', x'00', 1, 5, 'sent'), ('m2', 'c1', 'me', 'bob', x'00', 2, 9, 'delivered'),"
               "('m3', 'c1', 'bob', 'me', x'00', 3, 9, 'delivered'), ('m4', 'c2', 'ann', 'me', x'00', 4, 7, 'read'),"
               "('m5', 'c2', 'ann', 'me', x'00', 5, 7, 'pending'), ('m6', 'c3', 'me', 'carl', x'00', 6, 1, 'failed')");
  auto db = Database::open(file);
  ASSERT_TRUE(db) << db.error().display();
  // The newest sent_at wins, and on a tie the lower id: in c1 rows 2 and 3 share time 9, so 2 is
  // kept, and in c2 rows 4 and 5 share 7, so 4 is kept.
  EXPECT_EQ(query_texts(**db, "SELECT conversation_id || ':' || message_row FROM conversation_latest "
                              "ORDER BY conversation_id"),
            (std::vector<std::string>{"c1:2", "c2:4", "c3:6"}));
  // Only 'sent' and 'delivered' count. In c1, m1 and m3 wait for me and m2 for bob; c2 and c3 have
  // no such message and so get no row, not a row with zero.
  EXPECT_EQ(query_texts(**db, "SELECT conversation_id || ':' || recipient_peer_id || ':' || unread_count "
                              "FROM conversation_unread ORDER BY 1"),
            (std::vector<std::string>{"c1:bob:1", "c1:me:2"}));
  // Touches both summaries at once: reading m1 lowers my count from 2 to 1, and deleting row 2
  // removes bob's only unread message and the latest entry of c1, which must move on to row 3.
  exec_sql(**db, "UPDATE messages SET status = 'read' WHERE message_id = 'm1'; DELETE FROM messages WHERE id = 2");
  // Compares with a full recount in both directions, so a stale row and a missing row are both
  // found.
  EXPECT_EQ(test::conversation_summary_mismatch(**db), std::vector<std::string>{});
}

// The end of Range is excluded, hence the + 1; the current version is included and checks an
// upgrade with nothing to do.
INSTANTIATE_TEST_SUITE_P(Versions, UpgradeFrom, ::testing::Range(1, kSchemaVersion + 1));

TEST(Migrations, reopening_a_current_database_changes_nothing) {
  TempDir dir;
  const auto file = dir.path() / "nested" / "folder" / "ostrel.db";
  {
    auto db = Database::open(file);
    ASSERT_TRUE(db) << db.error().display();
    EXPECT_EQ((*db)->path(), file);
    // A row of user data, which would be lost if the second open built the tables again.
    exec_sql(**db, "INSERT INTO settings (key, value, updated_at) VALUES ('k', 'v', 1)");
  }
  auto again = Database::open(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(query_int(**again, "SELECT COUNT(*) FROM settings"), 1);
  EXPECT_EQ(query_int(**again, "SELECT version FROM schema_version"), kSchemaVersion);
}

TEST(Migrations, a_second_start_runs_no_migration) {
  TempDir dir;
  const auto file = dir.path() / "ostrel.db";
  // Starting at 11 makes the first open below run real migrations, so the second is compared with
  // a file that has just been upgraded.
  build_at_version(file, 11);
  { ASSERT_TRUE(Database::open(file)); }
  // Any migration that ran again would bring the dropped indexes back.
  exec_on_file(file,
               "DROP INDEX idx_posts_author_created; DROP INDEX idx_messages_unread; "
               "DROP TRIGGER messages_unread_insert");
  // Opening looks only at the stored version. It does not repair missing objects, so what was
  // dropped by hand must still be missing.
  auto db = Database::open(file);
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_EQ(query_int(**db, "SELECT version FROM schema_version"), kSchemaVersion);
  EXPECT_EQ(query_int(**db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                            "('idx_posts_author_created', 'idx_messages_unread', 'messages_unread_insert')"),
            0);
  // An index that was not dropped is still there, so the zero above comes from the drops and not
  // from a failed upgrade.
  EXPECT_EQ(query_int(**db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_posts_local_created'"), 1);
}

TEST(Migrations, page_indexes_cover_only_their_rows) {
  TempDir dir;
  const auto file = dir.path() / "ostrel.db";
  build_at_version(file, 11);
  // Rows written before the upgrade are indexed by it.
  exec_on_file(file,
               "INSERT INTO posts (post_id, author_peer_id, content_type, lamport_clock, created_at, updated_at, "
               "deleted_at, is_local, signature) VALUES "
               "('live-local', 'a', 'text', 1, 10, 10, NULL, 1, x'00'),"
               "('live-remote', 'b', 'text', 1, 11, 11, NULL, 0, x'00'),"
               "('deleted', 'a', 'text', 2, 12, 12, 13, 1, x'00');"
               "INSERT INTO messages (message_id, conversation_id, sender_peer_id, recipient_peer_id, "
               "content_encrypted, lamport_clock, sent_at, status) VALUES "
               "('m1', 'c', 's', 'r', x'00', 1, 5, 'sent'), ('m2', 'c', 's', 'r', x'00', 2, 6, 'delivered'),"
               "('m3', 'c', 's', 'r', x'00', 3, 7, 'read'), ('m4', 'c', 'r', 's', x'00', 4, 8, 'pending');");
  auto db = Database::open(file);
  ASSERT_TRUE(db) << db.error().display();
  // ANALYZE fills sqlite_stat1 with the number of entries in each index, which shows which rows a
  // partial index really holds.
  exec_sql(**db, "ANALYZE");
  // The stat text starts with the entry count, followed by further numbers: "2 1" is cut at its
  // first space to give 2. The space added before searching covers text that has none.
  const auto entries = [&](const std::string& index) {
    return query_int(**db, "SELECT CAST(substr(stat, 1, instr(stat || ' ', ' ') - 1) AS INTEGER) "
                           "FROM sqlite_stat1 WHERE idx = '" + index + "'");
  };
  // The two live posts, local and remote; the deleted one is left out.
  EXPECT_EQ(entries("idx_posts_author_created"), 2);
  // Only 'live-local' is both local and not deleted.
  EXPECT_EQ(entries("idx_posts_local_created"), 1);
  // m1 is sent and m2 delivered; the read and the pending message are not in the index.
  EXPECT_EQ(entries("idx_messages_unread"), 2);
}

TEST(Migrations, version_one_data_is_carried_over) {
  TempDir dir;
  const auto file = dir.path() / "ostrel.db";
  build_at_version(file, 1);
  // The ids 7, 9 and 10 leave a gap on purpose, so a copy that numbered the rows anew would be
  // noticed.
  exec_on_file(file,
               "INSERT INTO permission_events (id, event_id, event_type, grant_id, issuer_peer_id, subject_peer_id, "
               "capability, scope_json, issued_at, expires_at, payload_cbor, signature, received_at) VALUES "
               "(7, 'ev-req', 'request', 'req-1', 'issuer-a', 'subject-b', 'chat', NULL, 10, NULL, x'01', x'02', 11),"
               "(9, 'ev-grant', 'grant', 'grant-1', 'issuer-a', 'subject-b', 'chat', '{}', 12, 99, x'03', x'04', 13),"
               "(10, 'ev-rev', 'revoke', 'grant-1', 'issuer-c', 'subject-b', 'call', NULL, NULL, NULL, x'05', x'06', 14);"
               "INSERT INTO messages (message_id, conversation_id, sender_peer_id, recipient_peer_id, "
               "content_encrypted, lamport_clock, sent_at) VALUES ('m1', 'c', 's', 'r', x'00', 1, 5);"
               "UPDATE lamport_clock SET current_value = 42;"
               "INSERT INTO sync_state (peer_id, sync_type, last_lamport_clock) VALUES ('p', 'posts', 3);");

  auto db = Database::open(file);
  ASSERT_TRUE(db) << db.error().display();

  struct Expected {
    std::int64_t id;
    const char* event_id;
    const char* entity_id;
    const char* author;
    const char* issuer;
  };
  // The entity is the old grant_id. The author is new and depends on the event type: a request is
  // written by its subject, who asks, while a grant or a revocation is written by its issuer.
  const Expected rows[] = {
      {7, "ev-req", "req-1", "subject-b", "issuer-a"},
      {9, "ev-grant", "grant-1", "issuer-a", "issuer-a"},
      {10, "ev-rev", "grant-1", "issuer-c", "issuer-c"},
  };
  for (const auto& e : rows) {
    SCOPED_TRACE(e.event_id);
    const std::string where = " FROM permission_events WHERE id = " + std::to_string(e.id);
    EXPECT_EQ(query_texts(**db, "SELECT event_id" + where), std::vector<std::string>{e.event_id});
    EXPECT_EQ(query_texts(**db, "SELECT entity_id" + where), std::vector<std::string>{e.entity_id});
    EXPECT_EQ(query_texts(**db, "SELECT author_peer_id" + where), std::vector<std::string>{e.author});
    EXPECT_EQ(query_texts(**db, "SELECT issuer_peer_id" + where), std::vector<std::string>{e.issuer});
    // Version 1 had no clock on these events, so carried-over rows get 0.
    EXPECT_EQ(query_int(**db, "SELECT lamport_clock" + where), 0);
  }
  EXPECT_EQ(query_int(**db, "SELECT expires_at FROM permission_events WHERE id = 9"), 99);
  EXPECT_EQ(query_texts(**db, "SELECT scope_json FROM permission_events WHERE id = 9"), std::vector<std::string>{"{}"});
  // Row ids keep counting from the carried-over rows.
  exec_sql(**db, "INSERT INTO permission_events (event_id, event_type, entity_id, author_peer_id, subject_peer_id, "
                 "capability, lamport_clock, payload_cbor, signature, received_at) "
                 "VALUES ('ev-new', 'grant', 'g', 'a', 'b', 'chat', 1, x'00', x'00', 1)");
  // The highest carried-over id is 10, so the next one must be 11.
  EXPECT_EQ(query_int(**db, "SELECT id FROM permission_events WHERE event_id = 'ev-new'"), 11);

  // The old tables and index must be gone, and so must the temporary name under which the events
  // table was rebuilt.
  EXPECT_EQ(query_int(**db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                            "('idx_perm_events_grant', 'lamport_clock', 'sync_state', 'permission_events_new')"),
            0);
  // The single clock value 42 belonged to no author and the old sync state is dropped as well, so
  // both new tables start empty.
  EXPECT_EQ(query_int(**db, "SELECT COUNT(*) FROM lamport_clocks"), 0);
  EXPECT_EQ(query_int(**db, "SELECT COUNT(*) FROM sync_cursors"), 0);
  EXPECT_EQ(query_int(**db, "SELECT nonce_counter FROM messages WHERE message_id = 'm1'"), 0);
  // query_int gives -1 for a missing row too, but the line above has already found this one.
  EXPECT_EQ(query_int(**db, "SELECT edited_at FROM messages WHERE message_id = 'm1'"), -1);  // NULL
}

TEST(Migrations, failed_migration_leaves_the_previous_version_and_retries) {
  TempDir dir;
  const auto file = dir.path() / "ostrel.db";
  build_at_version(file, 1);
  // An object left in the way makes the copy step of migration 002 fail half-way,
  // after it already dropped, created and altered tables.
  exec_on_file(file, "CREATE TABLE permission_events_new (only_column TEXT)");

  auto failed = Database::open(file);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Database);
  // The message names the copy into the leftover table, which shows that the migration got that
  // far and did not fail earlier for another reason.
  EXPECT_EQ(failed.error().text(), "table permission_events_new has no column named id");

  {
    // Looks at the file through a bare connection, because Database::open would try the migration
    // again.
    auto conn = Connection::open(file.string());
    ASSERT_TRUE(conn);
    EXPECT_EQ(read_schema_version(**conn), 1);
    EXPECT_FALSE((*conn)->in_transaction());
    // One query returns three counts: old objects that must be back, new tables that must be
    // absent, and a column that must not have stayed.
    auto st = (*conn)->prepare(
        "SELECT (SELECT COUNT(*) FROM sqlite_master WHERE name IN ('lamport_clock', 'idx_perm_events_grant')), "
        "(SELECT COUNT(*) FROM sqlite_master WHERE name IN ('lamport_clocks', 'peer_keys')), "
        "(SELECT COUNT(*) FROM pragma_table_info('message_events') WHERE name = 'author_peer_id')");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->step());
    Row row(*st);
    EXPECT_EQ(row.get<std::int64_t>(0), 2);  // still there
    EXPECT_EQ(row.get<std::int64_t>(1), 0);  // never created
    EXPECT_EQ(row.get<std::int64_t>(2), 0);  // column not added
  }

  // With the obstacle gone the same file must upgrade fully. This works only because the failure
  // was rolled back: leftover tables or columns would collide with the second attempt.
  exec_on_file(file, "DROP TABLE permission_events_new");
  auto db = Database::open(file);
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_EQ(query_int(**db, "SELECT version FROM schema_version"), kSchemaVersion);
  EXPECT_EQ(schema_of(**db), expected_schema());
}

TEST(Migrations, migration_010_keeps_an_existing_edited_at) {
  TempDir dir;
  const auto file = dir.path() / "ostrel.db";
  build_at_version(file, 9);
  // SQLite cannot add a column only if it is missing, and adding it twice is an error. The
  // migration therefore has to look for the column first, or this open would fail.
  exec_on_file(file, "ALTER TABLE messages ADD COLUMN edited_at INTEGER");
  auto db = Database::open(file);
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_EQ(query_int(**db, "SELECT version FROM schema_version"), kSchemaVersion);
  EXPECT_EQ(query_int(**db, "SELECT COUNT(*) FROM pragma_table_info('messages') WHERE name = 'edited_at'"), 1);
}

TEST(Migrations, migration_018_keeps_relay_deletions_of_public_posts_only) {
  TempDir dir;
  const auto file = dir.path() / "ostrel.db";
  build_at_version(file, 17);
  // Pairs each visibility with a live and a deleted own post, plus a public post by somebody else,
  // so each condition of the migration decides at least one row.
  exec_on_file(file, R"sql(
INSERT INTO posts (post_id, author_peer_id, content_type, visibility, lamport_clock, created_at, updated_at,
                   deleted_at, is_local, signature) VALUES
    ('pub', 'me', 'text', 'public', 1, 1, 1, NULL, 1, x'00'),
    ('hid', 'me', 'text', 'contacts', 2, 1, 1, NULL, 1, x'00'),
    ('gone-pub', 'me', 'text', 'public', 3, 1, 1, 5, 1, x'00'),
    ('gone-hid', 'me', 'text', 'contacts', 4, 1, 1, 5, 1, x'00'),
    ('theirs', 'b', 'text', 'public', 1, 1, 1, NULL, 0, x'00');
INSERT INTO relay_deletions_pending (post_id, queued_at) VALUES ('gone-pub', 5), ('gone-hid', 5);
)sql");
  auto db = Database::open(file);
  ASSERT_TRUE(db) << db.error().display();
  // Own public posts may be on a relay already; a contacts post's id is never sent there.
  EXPECT_EQ(query_texts(**db, "SELECT post_id FROM relay_sent_posts"), std::vector<std::string>{"pub"});
  // The queued deletion of 'gone-pub' stays and is still unsent; that of 'gone-hid' is removed,
  // since sending it would reveal the id of a contacts post.
  EXPECT_EQ(query_texts(**db, "SELECT post_id FROM relay_deletions_pending WHERE sent_at IS NULL"),
            std::vector<std::string>{"gone-pub"});
}

TEST(Migrations, a_version_at_or_past_the_last_runs_nothing) {
  // One step past the end is the nearest newer schema, and the largest 32-bit value checks that a
  // high version is not taken for a low or negative one.
  for (const long long version : {static_cast<long long>(kSchemaVersion) + 1, 2147483647LL}) {
    SCOPED_TRACE(version);
    TempDir dir;
    const auto file = dir.path() / "ostrel.db";
    build_at_version(file, kSchemaVersion);
    exec_on_file(file, "UPDATE schema_version SET version = " + std::to_string(version) + " WHERE id = 1");
    auto db = Database::open(file);
    ASSERT_TRUE(db) << db.error().display();
    // The open succeeds and leaves the higher number in place; lowering it would make a newer
    // program run its migrations again.
    EXPECT_EQ(query_int(**db, "SELECT version FROM schema_version"), version);
  }
}

// Three states must all read as 0, so that migrations start from the first: no version table, a
// table without a row, and a row whose version is text.
TEST(Migrations, unreadable_version_counts_as_zero) {
  auto conn = Connection::open(":memory:");
  ASSERT_TRUE(conn);
  EXPECT_EQ(read_schema_version(**conn), 0);
  // The version column has no declared type, so SQLite stores the text 'x' below as it is.
  ASSERT_TRUE((*conn)->exec("CREATE TABLE schema_version (id INTEGER PRIMARY KEY, version)"));
  EXPECT_EQ(read_schema_version(**conn), 0);
  ASSERT_TRUE((*conn)->exec("INSERT INTO schema_version VALUES (1, 'x')"));
  EXPECT_EQ(read_schema_version(**conn), 0);
}

}  // namespace
}  // namespace ostrel::db

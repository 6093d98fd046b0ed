// The conversation list: the same rows and order as the plain grouping
// statement (one pass over every message) on awkward fixtures, from a plan that
// never scans or sorts the messages.
#include <random>

#include <gtest/gtest.h>

#include "src/db/repositories/messages_repo.h"
#include "tests/db/db_test_util.h"

namespace ostrel::db {
namespace {

constexpr const char* kMe = "me";

// The grouping statement the list must agree with, bound with the local peer four times.
constexpr const char* kReferenceList =
    "SELECT m.conversation_id, "
    "CASE WHEN m.sender_peer_id = ? THEN m.recipient_peer_id ELSE m.sender_peer_id END as peer_id, "
    "MAX(m.sent_at) as last_message_at, "
    "(SELECT COUNT(*) FROM messages m2 WHERE m2.conversation_id = m.conversation_id "
    "AND m2.recipient_peer_id = ? AND m2.status IN ('sent', 'delivered')) as unread_count "
    "FROM messages m WHERE m.sender_peer_id = ? OR m.recipient_peer_id = ? "
    "GROUP BY m.conversation_id ORDER BY last_message_at DESC";

struct Msg {
  const char* conversation;
  const char* from;
  const char* to;
  std::int64_t sent_at;
  const char* status;
};

void insert(Database& db, const Msg& m, int n) {
  auto guard = db.conn();
  auto r = execute(*guard,
                   "INSERT INTO messages (message_id, conversation_id, sender_peer_id, recipient_peer_id, "
                   "content_encrypted, lamport_clock, sent_at, status) VALUES (?, ?, ?, ?, x'00', 1, ?, ?)",
                   "m" + std::to_string(n), m.conversation, m.from, m.to, m.sent_at, m.status);
  ASSERT_TRUE(r) << r.error().display();
}

// The grouping statement on the schema without the list's indexes (dropped
// inside a transaction that is rolled back), so it runs its own plan.
std::vector<ConversationSummary> reference(Database& db, const std::string& me) {
  auto guard = db.conn();
  EXPECT_TRUE(guard->exec("BEGIN; DROP INDEX idx_messages_latest; DROP INDEX idx_messages_unread;"));
  std::vector<ConversationSummary> out;
  {
    auto st = prepare_bound(*guard, kReferenceList, me, me, me, me);
    EXPECT_TRUE(st);
    if (st) {
      auto rows = query_list(*st, [](Row& r) {
        ConversationSummary s{r.get<std::string>(0), r.get<std::string>(1), r.get<std::int64_t>(2),
                              r.get<std::int64_t>(3)};
        return r.finish(std::move(s));
      });
      EXPECT_TRUE(rows);
      if (rows) out = std::move(*rows);
    }
  }
  EXPECT_TRUE(guard->exec("ROLLBACK"));
  return out;
}

std::vector<ConversationSummary> listed(Database& db, const std::string& me) {
  auto list = list_conversations(db, me);
  EXPECT_TRUE(list) << list.error().display();
  return list ? *list : std::vector<ConversationSummary>{};
}

struct Fixture {
  const char* name;
  std::vector<Msg> messages;
  std::vector<ConversationSummary> expected;
};

TEST(ConversationList, matches_the_grouping_statement_on_fixtures) {
  const Fixture fixtures[] = {
      {"empty store", {}, {}},
      {"one message", {{"c1", "bob", kMe, 5, "delivered"}}, {{"c1", "bob", 5, 1}}},
      {"ties inside a conversation",
       {{"c1", kMe, "bob", 7, "read"}, {"c1", "bob", kMe, 7, "sent"}, {"c1", "bob", kMe, 3, "delivered"}},
       {{"c1", "bob", 7, 2}}},
      {"conversations sharing their newest second, written out of name order",
       {{"c-b", "bob", kMe, 9, "read"},
        {"c-d", kMe, "dave", 9, "sent"},
        {"c-a", "ann", kMe, 9, "sent"},
        {"c-c", "carl", kMe, 4, "sent"},
        {"c-a", "ann", kMe, 2, "pending"}},
       {{"c-a", "ann", 9, 1}, {"c-b", "bob", 9, 0}, {"c-d", "dave", 9, 0}, {"c-c", "carl", 4, 1}}},
      {"rows that do not involve us",
       {{"c-x", "x", "y", 50, "sent"}, {"c1", "bob", kMe, 3, "read"}, {"c1", "bob", "eve", 40, "sent"}},
       {{"c1", "bob", 3, 0}}},
      {"statuses that are not unread",
       {{"c1", "bob", kMe, 1, "pending"},
        {"c1", "bob", kMe, 2, "failed"},
        {"c1", "bob", kMe, 3, "read"},
        {"c1", kMe, "bob", 4, "delivered"}},
       {{"c1", "bob", 4, 0}}},
      {"a tie naming two parties takes the earlier row",
       {{"c1", kMe, "bob", 8, "sent"}, {"c1", "carl", kMe, 8, "sent"}},
       {{"c1", "bob", 8, 1}}},
      {"a message to ourselves", {{"c-self", kMe, kMe, 6, "sent"}}, {{"c-self", kMe, 6, 1}}},
      {"negative and huge times",
       {{"c1", "bob", kMe, -5, "sent"}, {"c2", kMe, "ann", INT64_MAX, "sent"}, {"c1", "bob", kMe, INT64_MIN, "sent"}},
       {{"c2", "ann", INT64_MAX, 0}, {"c1", "bob", -5, 2}}},
  };
  for (const auto& f : fixtures) {
    SCOPED_TRACE(f.name);
    auto db = test::open_memory_db();
    ASSERT_TRUE(db);
    int n = 0;
    for (const auto& m : f.messages) insert(*db, m, n++);
    EXPECT_EQ(listed(*db, kMe), f.expected);
    EXPECT_EQ(reference(*db, kMe), f.expected);
  }
}

TEST(ConversationList, deleted_contacts_keep_their_conversations) {
  auto db = test::open_memory_db();
  ASSERT_TRUE(db);
  test::exec_sql(*db,
                 "INSERT INTO contacts (peer_id, public_key, x25519_public, display_name, added_at, updated_at) "
                 "VALUES ('bob', x'01', x'02', 'Bob', 1, 1), ('ann', x'01', x'02', 'Ann', 1, 1)");
  insert(*db, {"c-bob", "bob", kMe, 10, "delivered"}, 1);
  insert(*db, {"c-ann", kMe, "ann", 12, "sent"}, 2);
  test::exec_sql(*db, "DELETE FROM contacts WHERE peer_id = 'bob'");
  const std::vector<ConversationSummary> expected{{"c-ann", "ann", 12, 0}, {"c-bob", "bob", 10, 1}};
  EXPECT_EQ(listed(*db, kMe), expected);
  EXPECT_EQ(reference(*db, kMe), expected);
}

// Many small conversations with crowded seconds, random parties and statuses,
// seen from several local peers: the two statements agree row for row.
TEST(ConversationList, matches_the_grouping_statement_on_random_stores) {
  const char* peers[] = {kMe, "bob", "ann", "carl"};
  const char* statuses[] = {"pending", "sent", "delivered", "read", "failed"};
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto db = test::open_memory_db();
    ASSERT_TRUE(db);
    test::exec_sql(*db, "BEGIN");
    for (int n = 0; n < 400; ++n) {
      const std::string conv = "c" + std::to_string(rng() % 40);
      const char* from = peers[rng() % 4];
      const char* to = peers[rng() % 4];
      insert(*db, {conv.c_str(), from, to, static_cast<std::int64_t>(rng() % 25), statuses[rng() % 5]}, n);
    }
    test::exec_sql(*db, "COMMIT");
    for (const char* me : peers) {
      SCOPED_TRACE(me);
      const auto expected = reference(*db, me);
      EXPECT_FALSE(expected.empty());
      EXPECT_EQ(listed(*db, me), expected);
    }
  }
}

TEST(ConversationList, plan_touches_no_message_scan_or_sort) {
  auto db = test::open_memory_db();
  ASSERT_TRUE(db);
  auto guard = db->conn();
  auto st = prepare_bound(*guard, "EXPLAIN QUERY PLAN " + std::string(conversation_list_statement()), kMe);
  ASSERT_TRUE(st) << st.error().display();
  auto lines = query_list(*st, [](Row& r) { return r.finish(r.get<std::string>(3)); });
  ASSERT_TRUE(lines);
  std::string plan;
  int unread_searches = 0;
  for (const auto& line : *lines) {
    plan += line + "\n";
    // The only scan is over the walk's own rows, one per conversation.
    if (line.rfind("SCAN", 0) == 0) {
      EXPECT_EQ(line, "SCAN p");
    }
    if (line.find("TEMP B-TREE") != std::string::npos) {
      EXPECT_EQ(line, "USE TEMP B-TREE FOR ORDER BY");
    }
    if (line.rfind("SEARCH", 0) == 0) {
      EXPECT_TRUE(line.find("idx_messages_latest") != std::string::npos ||
                  line.find("idx_messages_unread") != std::string::npos ||
                  line.find("INTEGER PRIMARY KEY") != std::string::npos)
          << line;
    }
    if (line.find("COVERING INDEX idx_messages_unread") != std::string::npos) ++unread_searches;
  }
  EXPECT_EQ(unread_searches, 1) << plan;
  EXPECT_NE(plan.find("SEARCH f USING COVERING INDEX idx_messages_latest (conversation_id>?)"), std::string::npos)
      << plan;
}

}  // namespace
}  // namespace ostrel::db

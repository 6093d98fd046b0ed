// The conversation list: the same rows and order as the plain grouping
// statement (one pass over every message) on awkward fixtures, from a plan that
// never scans or sorts the messages.
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "src/db/repositories/messages_repo.h"
#include "tests/db/db_test_util.h"

namespace ostrel::db {
namespace {

// The list is always relative to one peer: the other party is whichever side of the newest message
// isn't this peer, and unread counts only messages addressed to it. Most tests look from this id.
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

// Filled by position in the fixtures. The members are plain pointers, so the strings behind them
// must live until insert returns.
struct Msg {
  const char* conversation;
  const char* from;
  const char* to;
  std::int64_t sent_at;
  const char* status;
};

// The number becomes the message id, "m" plus n, which later SQL uses to pick a row, as in 'm3'. A
// failed assertion returns from this helper only, so the calling test carries on without the row.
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
  // Held until return, so BEGIN, the query and ROLLBACK all run on the same connection with no
  // other user in between.
  auto guard = db.conn();
  EXPECT_TRUE(guard->exec("BEGIN; DROP INDEX idx_messages_latest; DROP INDEX idx_messages_unread;"));
  std::vector<ConversationSummary> out;
  {
    // Binds the peer for the CASE, the unread count and the two sides of the WHERE, in that order.
    // peer_id is a bare column next to MAX(), so SQLite takes it from a row with the newest
    // sent_at. The enclosing block destroys the statement before the rollback changes the schema
    // again.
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
  // Brings both indexes back; without this, later list calls on the same database would run
  // against a different schema.
  EXPECT_TRUE(guard->exec("ROLLBACK"));
  return out;
}

// Records a failure and returns an empty list on error, so the caller's comparison can still run.
std::vector<ConversationSummary> listed(Database& db, const std::string& me) {
  auto list = list_conversations(db, me);
  EXPECT_TRUE(list) << list.error().display();
  return list ? *list : std::vector<ConversationSummary>{};
}

// Messages are inserted in the order written, which matters where a tie is settled by the earlier
// row. Expected rows hold conversation, other party, newest time and unread count, as seen by kMe
// and in list order.
struct Fixture {
  const char* name;
  std::vector<Msg> messages;
  std::vector<ConversationSummary> expected;
};

TEST(ConversationList, matches_the_grouping_statement_on_fixtures) {
  // Two cases traced: under "ties inside a conversation" the newest time is 7, and the unread
  // messages are the one sent at 7 and the one delivered at 3, giving 2. Under "rows that do not
  // involve us", bob's message to eve at 40 sits in c1 but is ignored, so c1 stays at 3.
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
    // A new store per fixture, so message numbers can restart at 0 and no rows leak into the next
    // case.
    auto db = test::open_memory_db();
    ASSERT_TRUE(db);
    int n = 0;
    for (const auto& m : f.messages) insert(*db, m, n++);
    // Both statements are held against the handwritten rows, not just each other, so a mistake
    // they shared would still show.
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
  // The list is built from messages alone; removing the contact must neither drop bob's
  // conversation nor change its unread count.
  test::exec_sql(*db, "DELETE FROM contacts WHERE peer_id = 'bob'");
  const std::vector<ConversationSummary> expected{{"c-ann", "ann", 12, 0}, {"c-bob", "bob", 10, 1}};
  EXPECT_EQ(listed(*db, kMe), expected);
  EXPECT_EQ(reference(*db, kMe), expected);
}

// Checks the stored summaries directly. A wrong row for a peer the list isn't asked about would
// not show in the list itself.
void expect_summaries_agree(Database& db) {
  const auto mismatch = test::conversation_summary_mismatch(db);
  EXPECT_TRUE(mismatch.empty()) << ::testing::PrintToString(mismatch);
}

// Each kind of write the program makes, and some it never makes, applied in
// turn: the trigger-kept summaries match a recount after every one.
TEST(ConversationList, summaries_follow_every_kind_of_write) {
  auto db = test::open_memory_db();
  ASSERT_TRUE(db);
  insert(*db, {"c1", "bob", kMe, 10, "delivered"}, 1);
  insert(*db, {"c1", kMe, "bob", 10, "sent"}, 2);
  insert(*db, {"c1", "bob", kMe, 12, "sent"}, 3);
  insert(*db, {"c2", "ann", kMe, 20, "sent"}, 4);
  insert(*db, {"c2", "ann", kMe, 20, "delivered"}, 5);
  insert(*db, {"c3", kMe, "carl", 5, "pending"}, 6);
  // Confirms the starting point before any update or delete: c2 at 20 with two unread, c1 at 12
  // with two, c3 at 5 with none.
  expect_summaries_agree(*db);
  // The writes run in sequence on one database, so each expected list depends on all the steps
  // before it. Inserting or reordering a step means working out the later lists again.
  struct Write {
    const char* name;
    std::function<void(Database&)> run;
    std::vector<ConversationSummary> expected;
  };
  // Wraps one SQL text as a step. The closure keeps only the pointer, which is enough because
  // string literals live for the whole program.
  const auto sql = [](const char* text) { return [text](Database& d) { test::exec_sql(d, text); }; };
  // Following m3 shows the harder cases. Set back to sent, it makes c1 unread 1. Moved to c3 at
  // second 40, it puts c3 first with bob, while c1 falls back to its next newest time, 10.
  // Readdressed to eve, it no longer involves us, so c3 returns to carl at 5. It still belongs to
  // c3, which is why deleting that conversation later removes 2 messages.
  const Write writes[] = {
      {"an older message arrives", [](Database& d) { insert(d, {"c1", "bob", kMe, 4, "delivered"}, 7); },
       {{"c2", "ann", 20, 2}, {"c1", "bob", 12, 3}, {"c3", "carl", 5, 0}}},
      {"a tie in the newest second keeps the earlier row",
       [](Database& d) { insert(d, {"c2", kMe, "ann", 20, "sent"}, 8); },
       {{"c2", "ann", 20, 2}, {"c1", "bob", 12, 3}, {"c3", "carl", 5, 0}}},
      {"delivery", [](Database& d) { EXPECT_TRUE(*mark_message_delivered(d, 30, "m2")); },
       {{"c2", "ann", 20, 2}, {"c1", "bob", 12, 3}, {"c3", "carl", 5, 0}}},
      {"one message read", [](Database& d) { EXPECT_TRUE(*mark_message_read(d, 31, "m4")); },
       {{"c2", "ann", 20, 1}, {"c1", "bob", 12, 3}, {"c3", "carl", 5, 0}}},
      {"a conversation read", [](Database& d) { EXPECT_EQ(*mark_conversation_messages_read(d, 32, "c1", kMe), 3); },
       {{"c2", "ann", 20, 1}, {"c1", "bob", 12, 0}, {"c3", "carl", 5, 0}}},
      {"an edit", [](Database& d) { EXPECT_TRUE(*update_message_content(d, Bytes{1, 2}, 33, "m5")); },
       {{"c2", "ann", 20, 1}, {"c1", "bob", 12, 0}, {"c3", "carl", 5, 0}}},
      {"a status set back to unread", sql("UPDATE messages SET status = 'sent' WHERE message_id = 'm3'"),
       {{"c2", "ann", 20, 1}, {"c1", "bob", 12, 1}, {"c3", "carl", 5, 0}}},
      {"the newest row deleted", sql("DELETE FROM messages WHERE message_id = 'm4'"),
       {{"c2", "ann", 20, 1}, {"c1", "bob", 12, 1}, {"c3", "carl", 5, 0}}},
      {"a row moved to another conversation and second",
       sql("UPDATE messages SET conversation_id = 'c3', sent_at = 40 WHERE message_id = 'm3'"),
       {{"c3", "bob", 40, 1}, {"c2", "ann", 20, 1}, {"c1", "bob", 10, 0}}},
      {"a recipient changed", sql("UPDATE messages SET recipient_peer_id = 'eve' WHERE message_id = 'm3'"),
       {{"c2", "ann", 20, 1}, {"c1", "bob", 10, 0}, {"c3", "carl", 5, 0}}},
      {"a conversation deleted", [](Database& d) { EXPECT_EQ(*delete_conversation_messages(d, "c2"), 2); },
       {{"c1", "bob", 10, 0}, {"c3", "carl", 5, 0}}},
      {"a conversation deleted with its events",
       [](Database& d) { EXPECT_EQ(*delete_conversation_with_events(d, "c3"), 2); }, {{"c1", "bob", 10, 0}}},
      {"every message deleted", sql("DELETE FROM messages"), {}},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.name);
    w.run(*db);
    expect_summaries_agree(*db);
    EXPECT_EQ(listed(*db, kMe), w.expected);
    EXPECT_EQ(reference(*db, kMe), w.expected);
  }
  // With no messages left, the summary tables must be empty too, not left with rows whose count is
  // zero.
  EXPECT_EQ(test::query_int(*db, "SELECT COUNT(*) FROM conversation_latest"), 0);
  EXPECT_EQ(test::query_int(*db, "SELECT COUNT(*) FROM conversation_unread"), 0);
}

// Many small conversations with crowded seconds, random parties and statuses,
// then random status moves, deletes and moves between conversations, seen from
// several local peers: the two statements agree row for row throughout.
TEST(ConversationList, matches_the_grouping_statement_on_random_stores) {
  // Sender and recipient are drawn separately from these four, so messages to oneself turn up as
  // well.
  const char* peers[] = {kMe, "bob", "ann", "carl"};
  const char* statuses[] = {"pending", "sent", "delivered", "read", "failed"};
  // Each peer is tried as the local one, because other party and unread count depend on who is
  // looking.
  const auto agree = [&](Database& db) {
    expect_summaries_agree(db);
    for (const char* me : peers) {
      SCOPED_TRACE(me);
      EXPECT_EQ(listed(db, me), reference(db, me));
    }
  };
  // Fixed seeds keep the stores from changing between runs, and the trace names the seed that
  // failed.
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto db = test::open_memory_db();
    ASSERT_TRUE(db);
    // One transaction spans all 400 inserts, sparing a commit for each row.
    test::exec_sql(*db, "BEGIN");
    for (int n = 0; n < 400; ++n) {
      const std::string conv = "c" + std::to_string(rng() % 40);
      const char* from = peers[rng() % 4];
      const char* to = peers[rng() % 4];
      // Some 400 messages over 40 conversations and 25 distinct seconds give about ten per
      // conversation, so ties for the newest second are frequent both within and between
      // conversations.
      insert(*db, {conv.c_str(), from, to, static_cast<std::int64_t>(rng() % 25), statuses[rng() % 5]}, n);
    }
    test::exec_sql(*db, "COMMIT");
    // Two empty lists would agree as well, so make sure there is something to compare.
    EXPECT_FALSE(reference(*db, kMe).empty());
    agree(*db);
    for (int round = 0; round < 8; ++round) {
      for (int n = 0; n < 25; ++n) {
        // The quotes are part of the string because it is pasted into SQL text. The id may belong
        // to a row deleted earlier, in which case the statement simply changes nothing.
        const std::string id = "'m" + std::to_string(rng() % 400) + "'";
        const std::string conv = "'c" + std::to_string(rng() % 40) + "'";
        switch (rng() % 5) {
          case 0:
            test::exec_sql(*db, "UPDATE messages SET status = '" + std::string(statuses[rng() % 5]) +
                                    "' WHERE message_id = " + id);
            break;
          case 1: test::exec_sql(*db, "DELETE FROM messages WHERE message_id = " + id); break;
          case 2: test::exec_sql(*db, "UPDATE messages SET conversation_id = " + conv + " WHERE message_id = " + id); break;
          case 3:
            // Here the conversation id is passed as an argument and not pasted into SQL, so it is
            // built without quotes.
            ASSERT_TRUE(mark_conversation_messages_read(*db, 1, "c" + std::to_string(rng() % 40), peers[rng() % 4]));
            break;
          default:
            // Whole conversations go rarely: one step in five lands here and one in eight of those
            // deletes, about 5 times in the 200 steps of a seed. The store thus keeps enough rows
            // for the later rounds.
            if (rng() % 8 == 0) test::exec_sql(*db, "DELETE FROM messages WHERE conversation_id = " + conv);
            break;
        }
      }
      agree(*db);
    }
  }
}

TEST(ConversationList, plan_touches_no_message_scan_or_sort) {
  auto db = test::open_memory_db();
  ASSERT_TRUE(db);
  auto guard = db->conn();
  // Explains the text the repository itself hands out, so a change to that statement is checked
  // here without copying it.
  auto st = prepare_bound(*guard, "EXPLAIN QUERY PLAN " + std::string(conversation_list_statement()), kMe);
  ASSERT_TRUE(st) << st.error().display();
  // Column 3 of EXPLAIN QUERY PLAN is the readable detail; the columns before it are node numbers.
  auto lines = query_list(*st, [](Row& r) { return r.finish(r.get<std::string>(3)); });
  ASSERT_TRUE(lines);
  // Joined only so that a failed check prints the whole plan and not just the offending line.
  std::string plan;
  for (const auto& line : *lines) plan += line + "\n";
  for (const auto& line : *lines) {
    // The only scan is over the summary, one row per conversation.
    if (line.rfind("SCAN", 0) == 0) {
      EXPECT_EQ(line, "SCAN s") << plan;
    }
    if (line.find("TEMP B-TREE") != std::string::npos) {
      // Sorting the finished rows is accepted, since there is one per conversation. A temporary
      // tree for GROUP BY or DISTINCT would fail here.
      EXPECT_EQ(line, "USE TEMP B-TREE FOR ORDER BY") << plan;
    }
    if (line.rfind("SEARCH", 0) == 0) {
      // Only these lookups are accepted: a message by row id, an unread count by its full key, and
      // the newest-message index by conversation. The last is matched as a prefix, so SQLite may
      // add text after it.
      EXPECT_TRUE(line == "SEARCH p USING INTEGER PRIMARY KEY (rowid=?)" ||
                  line == "SEARCH u USING PRIMARY KEY (conversation_id=? AND recipient_peer_id=?)" ||
                  line.rfind("SEARCH f USING INDEX idx_messages_latest (conversation_id=?)", 0) == 0)
          << plan;
    }
  }
  // The loop judges only lines that are present, so a plan without any unread lookup would pass
  // it. This demands that the lookup is there.
  EXPECT_NE(plan.find("SEARCH u USING PRIMARY KEY"), std::string::npos) << plan;
}

}  // namespace
}  // namespace ostrel::db

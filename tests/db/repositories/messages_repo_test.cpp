// Direct messages: writes, status moves, conversation reads and paging.
#include <gtest/gtest.h>

#include "src/db/repositories/messages_repo.h"
#include "tests/db/db_test_util.h"

namespace ostrel::db {
namespace {

using test::exec_sql;
using test::query_int;

// Exercises direct messages on a fresh in-memory database per test: inserting, moving status
// forward, counting unread, summarising conversations, paging and deleting. The fixture's add
// stores a message and get reads it back, so a test can compare the stored row with what a
// repository call reported. Paging tests feed the oldest message of one page into the request for
// the next. This constant is the peer treated as ourselves; whether it is sender or recipient
// decides what counts as unread and who the other party is.
constexpr const char* kLocalPeer = "me";

class MessagesRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = test::open_memory_db();
    ASSERT_TRUE(db_);
  }

  // ASSERT macros need a void function, so a failed insert is recorded with EXPECT and reported as
  // -1 while the test goes on. The default clock of 1 gives messages equal clocks unless a test
  // passes its own.
  std::int64_t add(const std::string& id, const std::string& conv, const std::string& from, const std::string& to,
                   std::int64_t sent_at, MessageStatus status, std::int64_t lamport_clock = 1) {
    NewMessage m{.message_id = id,
                 .conversation_id = conv,
                 .sender_peer_id = from,
                 .recipient_peer_id = to,
                 .content_encrypted = Bytes{1, 2, 3},
                 .content_type = "text",
                 .reply_to_message_id = std::nullopt,
                 .nonce_counter = 1,
                 .lamport_clock = lamport_clock,
                 .sent_at = sent_at,
                 .received_at = std::nullopt,
                 .status = status};
    auto r = insert_message(*db_, m);
    EXPECT_TRUE(r) << id;
    return r ? *r : -1;
  }

  // The read runs on a connection taken from the database, and the guard lives until this function
  // returns. A failed read also yields nullopt, but the test has been marked as failed by then.
  std::optional<MessageRecord> get(const std::string& id) {
    auto guard = db_->conn();
    auto r = get_message_on_conn(guard, id);
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }

  // Reads conversation "c" and keeps the order the repository returned, since that order is what
  // the callers compare.
  std::vector<std::string> page_ids(std::int64_t limit, std::optional<std::int64_t> before,
                                    std::optional<MessagePageKey> before_key = std::nullopt) {
    auto page = list_messages_page(*db_, "c", limit, before, before_key);
    EXPECT_TRUE(page);
    std::vector<std::string> out;
    if (page) {
      for (const auto& m : *page) out.push_back(m.message_id);
    }
    return out;
  }

  std::shared_ptr<Database> db_;
};

TEST_F(MessagesRepoTest, inserted_message_reads_back_with_its_fields) {
  NewMessage m{.message_id = "m1",
               .conversation_id = "c",
               .sender_peer_id = "them",
               .recipient_peer_id = kLocalPeer,
               .content_encrypted = Bytes{7, 7},
               .content_type = "text",
               .reply_to_message_id = std::string("m0"),
               .nonce_counter = 0x8000000000000001ull,
               .lamport_clock = 4,
               .sent_at = 50,
               .received_at = 51,
               .status = MessageStatus::Delivered};
  const auto id = *insert_message(*db_, m);
  auto rec = get("m1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->id, id);
  EXPECT_EQ(rec->content_encrypted, (Bytes{7, 7}));
  EXPECT_EQ(rec->reply_to_message_id, "m0");
  // The counter has its top bit set, so it is above the largest signed 64-bit value. The cast
  // compares it as an unsigned bit pattern, which must survive storage unchanged.
  EXPECT_EQ(static_cast<std::uint64_t>(rec->nonce_counter), 0x8000000000000001ull);
  EXPECT_EQ(rec->received_at, 51);
  EXPECT_EQ(rec->status, "delivered");
  // Inserting a message as Delivered does not fill delivered_at; that time comes from
  // mark_message_delivered.
  EXPECT_EQ(rec->delivered_at, std::nullopt);
  EXPECT_EQ(rec->edited_at, std::nullopt);

  EXPECT_FALSE(insert_message(*db_, m));  // duplicate message id
  EXPECT_EQ(get("nope"), std::nullopt);
  EXPECT_FALSE(*message_exists(*db_, "nope"));
  EXPECT_TRUE(*message_exists(*db_, "m1"));
}

TEST_F(MessagesRepoTest, status_moves_only_forward) {
  // Each starting status is tried on two separate messages, prefixed d- and r-, so marking one
  // delivered cannot influence the outcome of marking the other read.
  struct Case {
    const char* name;
    MessageStatus initial;
    bool delivered_changes;
    bool read_changes;
  };
  // Pending may jump straight to read, a delivered message is not delivered twice, and failed
  // accepts neither move.
  const Case cases[] = {
      {"pending", MessageStatus::Pending, true, true}, {"sent", MessageStatus::Sent, true, true},
      {"delivered", MessageStatus::Delivered, false, true}, {"read", MessageStatus::Read, false, false},
      {"failed", MessageStatus::Failed, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id_d = std::string("d-") + c.name;
    const std::string id_r = std::string("r-") + c.name;
    add(id_d, "c", "them", kLocalPeer, 1, c.initial);
    add(id_r, "c", "them", kLocalPeer, 1, c.initial);
    EXPECT_EQ(*mark_message_delivered(*db_, 10, id_d), c.delivered_changes);
    // A refused move writes no time either: the message that began as Delivered keeps an empty
    // delivered_at instead of getting 10.
    EXPECT_EQ(get(id_d)->delivered_at, c.delivered_changes ? std::optional<std::int64_t>(10) : std::nullopt);
    EXPECT_EQ(*mark_message_read(*db_, 20, id_r), c.read_changes);
    EXPECT_EQ(get(id_r)->status, c.read_changes ? "read" : std::string(message_status_text(c.initial)));
  }
  EXPECT_FALSE(*mark_message_delivered(*db_, 10, "unknown"));
}

TEST_F(MessagesRepoTest, unread_counts_and_conversation_read_cover_sent_and_delivered_only) {
  add("a", "c", "them", kLocalPeer, 1, MessageStatus::Sent);
  add("b", "c", "them", kLocalPeer, 2, MessageStatus::Delivered);
  add("p", "c", "them", kLocalPeer, 3, MessageStatus::Pending);
  add("o", "c", kLocalPeer, "them", 4, MessageStatus::Delivered);  // ours: never unread for us
  EXPECT_EQ(*count_unread_in_conversation(*db_, "c", kLocalPeer), 2);
  // The result is the number of rows changed: "a" and "b". The pending "p" is passed over here,
  // yet mark_message_read accepts it when named directly.
  EXPECT_EQ(*mark_conversation_messages_read(*db_, 9, "c", kLocalPeer), 2);
  EXPECT_EQ(*count_unread_in_conversation(*db_, "c", kLocalPeer), 0);
  EXPECT_EQ(get("p")->status, "pending");
  EXPECT_EQ(get("o")->status, "delivered");
  EXPECT_TRUE(*mark_message_read(*db_, 10, "p"));
}

TEST_F(MessagesRepoTest, conversation_list_names_the_other_party_latest_first) {
  add("1", "c-bob", "bob", kLocalPeer, 10, MessageStatus::Delivered);
  add("2", "c-bob", kLocalPeer, "bob", 30, MessageStatus::Pending);
  add("3", "c-carol", kLocalPeer, "carol", 20, MessageStatus::Sent);
  add("4", "c-dave", "dave", kLocalPeer, 40, MessageStatus::Sent);
  add("5", "c-dave", "dave", kLocalPeer, 41, MessageStatus::Read);
  add("6", "c-other", "x", "y", 99, MessageStatus::Sent);  // not ours
  auto list = list_conversations(*db_, kLocalPeer);
  ASSERT_TRUE(list);
  // Each entry holds the conversation, the other party, the latest sent_at and the unread count.
  // For c-bob the time 30 comes from our own message while the unread one is bob's at 10. For
  // c-dave one of two messages is already read, leaving 1. Carol is named although she has sent
  // nothing, because she is the recipient.
  EXPECT_EQ(*list, (std::vector<ConversationSummary>{
                       {"c-dave", "dave", 41, 1},
                       {"c-bob", "bob", 30, 1},
                       {"c-carol", "carol", 20, 0},
                   }));
}

TEST_F(MessagesRepoTest, pages_go_backwards_oldest_first_within_a_page) {
  for (int i = 0; i < 120; ++i) add("m" + std::to_string(i), "c", "them", kLocalPeer, 1000 + i, MessageStatus::Sent);
  // Newer than everything in "c", this message would end the first page if the conversation filter
  // were dropped.
  add("other", "c2", "them", kLocalPeer, 5000, MessageStatus::Sent);

  auto first = list_messages_page(*db_, "c", 50, std::nullopt);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 50u);
  EXPECT_EQ(first->front().message_id, "m70");
  EXPECT_EQ(first->back().message_id, "m119");

  // The bound is exclusive: m70 was sent at 1070, so the next page covers 1020 to 1069, which is
  // m20 to m69.
  auto second = list_messages_page(*db_, "c", 50, first->front().sent_at);
  ASSERT_EQ(second->size(), 50u);
  EXPECT_EQ(second->front().message_id, "m20");
  EXPECT_EQ(second->back().message_id, "m69");

  EXPECT_TRUE(page_ids(50, 10).empty());
  // A negative limit means no limit, so all 120 messages come back.
  EXPECT_EQ(page_ids(-1, std::nullopt).size(), 120u);
  EXPECT_TRUE(list_messages_page(*db_, "empty", 50, std::nullopt)->empty());
}

TEST_F(MessagesRepoTest, one_second_orders_by_sender_clock_then_id_across_page_boundaries) {
  // Six messages in one second stored in arrival order, not in the order
  // they were written (k1 first); k2 and k2b share a clock (two senders).
  add("early1", "c", "them", kLocalPeer, 90, MessageStatus::Sent, 50);
  // The early messages carry higher clocks (50 and 60) than the later ones, which shows that
  // sent_at is compared before the clock.
  add("early2", "c", "them", kLocalPeer, 91, MessageStatus::Sent, 60);
  const std::pair<const char*, std::int64_t> arrived[] = {{"k3", 3}, {"k2b", 2}, {"k1", 1},
                                                          {"k5", 5}, {"k2", 2},  {"k4", 4}};
  for (const auto& [id, clock] : arrived) add(id, "c", "them", kLocalPeer, 100, MessageStatus::Sent, clock);

  struct Case {
    const char* name;
    std::int64_t limit;
    std::optional<std::int64_t> before;
    std::optional<std::string> before_message;  // its clock and id are the tie-breaker
    std::vector<std::string> expected;
  };
  // Without a key, a bound of 100 drops the whole second. With one, messages of that second stay
  // if their clock and id sort before the key. For k2b (clock 2) that keeps k1 by clock and k2 by
  // id, and early2 fills the third place.
  const Case cases[] = {
      {"first_page", 3, std::nullopt, std::nullopt, {"k3", "k4", "k5"}},
      {"strict_second_skips_ties", 3, 100, std::nullopt, {"early1", "early2"}},
      {"key_keeps_ties", 3, 100, "k3", {"k1", "k2", "k2b"}},
      {"same_clock_by_id", 3, 100, "k2b", {"early2", "k1", "k2"}},
      {"key_at_second_start", 3, 100, "k1", {"early1", "early2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<MessagePageKey> key;
    if (c.before_message) {
      const auto m = get(*c.before_message);
      key = MessagePageKey{m->lamport_clock, m->message_id};
    }
    EXPECT_EQ(page_ids(c.limit, c.before, key), c.expected);
  }

  // Paging back two at a time reads every message once, in order.
  const std::vector<std::string> all = {"early1", "early2", "k1", "k2", "k2b", "k3", "k4", "k5"};
  std::vector<std::string> read;
  auto page = *list_messages_page(*db_, "c", 2, std::nullopt);
  while (!page.empty()) {
    std::vector<std::string> ids;
    for (const auto& m : page) ids.push_back(m.message_id);
    // Each page is older than those already read, so it goes in front. The pages are k4 k5, k2b
    // k3, k1 k2, early1 early2, and then an empty one ends the loop. The break between k2 and k2b
    // falls inside one clock value, so only the id separates them.
    read.insert(read.begin(), ids.begin(), ids.end());
    const auto& first = page.front();
    // The next request starts from the oldest message of this page. The reference points into
    // page, but the call has finished with it before the assignment replaces the list.
    page = *list_messages_page(*db_, "c", 2, first.sent_at, MessagePageKey{first.lamport_clock, first.message_id});
  }
  EXPECT_EQ(read, all);
}

TEST_F(MessagesRepoTest, edits_and_conversation_deletes) {
  add("m1", "c", "them", kLocalPeer, 1, MessageStatus::Read);
  EXPECT_TRUE(*update_message_content(*db_, Bytes{9}, 77, "m1"));
  EXPECT_FALSE(*update_message_content(*db_, Bytes{9}, 77, "missing"));
  auto m = get("m1");
  EXPECT_EQ(m->content_encrypted, Bytes{9});
  EXPECT_EQ(m->edited_at, 77);
  EXPECT_EQ(m->status, "read");

  // Two conversations of the same shape, one for each way of deleting, with one event per message.
  for (const char* conv : {"x", "y"}) {
    for (int i = 0; i < 3; ++i) {
      const std::string id = std::string(conv) + std::to_string(i);
      add(id, conv, "them", kLocalPeer, i, MessageStatus::Sent);
      NewMessageEvent e{.event_id = "e-" + id,
                        .event_type = "message",
                        .message_id = id,
                        .conversation_id = conv,
                        .sender_peer_id = "them",
                        .recipient_peer_id = kLocalPeer,
                        .lamport_clock = i,
                        .timestamp = 5,
                        .payload_cbor = Bytes{1},
                        .signature = Bytes(64, 0)};
      ASSERT_TRUE(insert_message_event(*db_, e));
    }
  }
  // The events carry timestamp 5, so a larger minimum shows that received_at was stamped
  // separately on every row.
  EXPECT_GT(query_int(*db_, "SELECT MIN(received_at) FROM message_events"), 5);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM message_events WHERE author_peer_id IS NOT NULL"), 0);

  EXPECT_EQ(*delete_conversation_messages(*db_, "x"), 3);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM message_events WHERE conversation_id = 'x'"), 3);
  // The result counts messages only: three events go as well, yet it is 3 and not 6. The plain
  // delete above leaves its events in place.
  EXPECT_EQ(*delete_conversation_with_events(*db_, "y"), 3);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM message_events WHERE conversation_id = 'y'"), 0);
  EXPECT_EQ(*delete_conversation_with_events(*db_, "y"), 0);
}

TEST_F(MessagesRepoTest, page_fails_whole_on_a_bad_row) {
  add("m1", "c", "them", kLocalPeer, 1, MessageStatus::Sent);
  add("m2", "c", "them", kLocalPeer, 2, MessageStatus::Sent);
  exec_sql(*db_, "UPDATE messages SET status = NULL WHERE message_id = 'm1'");
  // The intact m2 is not returned on its own; one unreadable row turns the whole page into an
  // error.
  auto r = list_messages_page(*db_, "c", 10, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Invalid column type Null at index: 14, name: status");
}

}  // namespace
}  // namespace ostrel::db

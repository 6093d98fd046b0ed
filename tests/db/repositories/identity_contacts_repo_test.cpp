// The local identity row and the contacts table.
#include <gtest/gtest.h>

#include "src/db/repositories/contacts_repo.h"
#include "src/db/repositories/identity_repo.h"
#include "tests/db/db_test_util.h"

namespace ostrel::db {
namespace {

using test::exec_sql;
using test::query_int;

// Checks the single-row identity table and the contacts table through the repository functions,
// each test on a fresh in-memory database opened by SetUp, so no rows carry over. Rows go in
// through the repository calls, while raw SQL creates states those calls are not used to produce,
// such as mistyped values or an old timestamp. Reads return two layers: the outer result tells
// whether the query worked, the inner optional whether a row was found.
class IdentityContactsRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = test::open_memory_db();
    ASSERT_TRUE(db_);
  }
  std::shared_ptr<Database> db_;
};

// The two public keys are filled with different bytes, so swapped columns would break the equality
// checks. Both timestamps start at 100, which makes a later stamp on updated_at visible.
LocalIdentityRecord sample_identity() {
  return LocalIdentityRecord{
      .peer_id = "12D3KooWLocal",
      .public_key = Bytes(32, 1),
      .x25519_public = Bytes(32, 2),
      .private_key_encrypted = Bytes{9, 9, 9},
      .display_name = "Me",
      .avatar_hash = std::nullopt,
      .bio = "hello",
      .passphrase_hint = "pet",
      .created_at = 100,
      .updated_at = 100,
  };
}

TEST_F(IdentityContactsRepoTest, identity_row_round_trips_and_is_single) {
  EXPECT_EQ(*get_local_identity(*db_), std::nullopt);
  EXPECT_FALSE(*has_local_identity(*db_));

  const auto rec = sample_identity();
  ASSERT_TRUE(insert_local_identity(*db_, rec));
  EXPECT_TRUE(*has_local_identity(*db_));
  EXPECT_EQ(*get_local_identity(*db_), rec);

  // The second record has its own peer_id, so the refusal is not a clash on that value: the table
  // holds one identity, and the failed insert leaves the first one intact.
  auto other = rec;
  other.peer_id = "12D3KooWOther";
  auto second = insert_local_identity(*db_, other);
  ASSERT_FALSE(second);
  EXPECT_TRUE(is_constraint_violation(second.error()));
  EXPECT_EQ(*get_local_identity(*db_), rec);
}

TEST_F(IdentityContactsRepoTest, identity_setters_touch_only_their_column) {
  // Without a row the setters succeed and change nothing.
  ASSERT_TRUE(set_local_display_name(*db_, "x", 5));
  EXPECT_FALSE(*has_local_identity(*db_));

  auto rec = sample_identity();
  ASSERT_TRUE(insert_local_identity(*db_, rec));
  // Each setter writes its last argument to updated_at, so after stamps 200, 201 and 202 the row
  // holds 202. Comparing the whole record also shows that created_at and the keys stayed as
  // inserted.
  ASSERT_TRUE(set_local_display_name(*db_, "Renamed", 200));
  ASSERT_TRUE(set_local_bio(*db_, std::nullopt, 201));
  ASSERT_TRUE(set_local_passphrase_hint(*db_, std::string("new hint"), 202));
  rec.display_name = "Renamed";
  rec.bio = std::nullopt;
  rec.passphrase_hint = "new hint";
  rec.updated_at = 202;
  EXPECT_EQ(*get_local_identity(*db_), rec);
}

TEST_F(IdentityContactsRepoTest, identity_read_is_strict_about_storage_classes) {
  ASSERT_TRUE(insert_local_identity(*db_, sample_identity()));
  exec_sql(*db_, "UPDATE local_identity SET public_key = 'not a blob'");
  auto r = get_local_identity(*db_);
  ASSERT_FALSE(r);
  // The index counts from zero and follows the column order of the read, so reordering the
  // selected columns changes this expected text.
  EXPECT_EQ(r.error().text(), "Invalid column type Text at index: 1, name: public_key");
}

TEST_F(IdentityContactsRepoTest, contacts_insert_read_and_never_reuse_ids) {
  EXPECT_EQ(*insert_contact(*db_, "peer-a", Bytes(32, 1), Bytes(32, 2), "alice", std::nullopt, std::nullopt), 1);
  EXPECT_EQ(*insert_contact(*db_, "peer-b", Bytes(32, 3), Bytes(32, 4), "Bob", std::string("h"), std::string("bio")), 2);
  // Removing the newest contact, id 2, is the case where numbering by highest id plus one would
  // hand out 2 again. The next insert must get 3.
  ASSERT_TRUE(*delete_contact_row(*db_, "peer-b"));
  EXPECT_EQ(*insert_contact(*db_, "peer-c", Bytes(32, 5), Bytes(32, 6), "carol", std::nullopt, std::nullopt), 3);

  // A known peer id with new keys has to be refused, not merged; the public key read back below is
  // still the first one.
  auto dup = insert_contact(*db_, "peer-a", Bytes(32, 9), Bytes(32, 9), "imposter", std::nullopt, std::nullopt);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(is_constraint_violation(dup.error()));

  auto a = get_contact_by_peer_id(*db_, "peer-a");
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->display_name, "alice");
  EXPECT_EQ((*a)->public_key, Bytes(32, 1));
  EXPECT_FALSE((*a)->is_blocked);
  EXPECT_EQ((*a)->trust_level, 0);
  EXPECT_EQ((*a)->last_seen_at, std::nullopt);
  EXPECT_EQ((*a)->added_at, (*a)->updated_at);
  EXPECT_EQ(*get_contact_by_peer_id(*db_, "nobody"), std::nullopt);
}

TEST_F(IdentityContactsRepoTest, contact_lists_sort_by_bytes_and_leave_out_blocked) {
  // Byte order puts 'B' (66) before 'a' (97), so Bob leads the list although alice was inserted
  // first.
  for (const char* name : {"alice", "Bob", "carol"}) {
    ASSERT_TRUE(insert_contact(*db_, std::string("peer-") + name, Bytes(32, 1), Bytes(32, 2), name, std::nullopt,
                               std::nullopt));
  }
  ASSERT_TRUE(*block_contact_row(*db_, "peer-alice"));
  auto names = [](const std::vector<ContactRecord>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.display_name);
    return out;
  };
  EXPECT_EQ(names(*list_contacts(*db_)), (std::vector<std::string>{"Bob", "alice", "carol"}));
  EXPECT_EQ(names(*list_unblocked_contacts(*db_)), (std::vector<std::string>{"Bob", "carol"}));
}

TEST_F(IdentityContactsRepoTest, contact_flag_and_profile_updates_report_changed_rows) {
  ASSERT_TRUE(insert_contact(*db_, "p", Bytes(32, 1), Bytes(32, 2), "P", std::string("h"), std::string("bio")));
  // Lowering the stamp to 1 lets the later check see that the updates wrote a new time, without
  // waiting for the clock to move.
  exec_sql(*db_, "UPDATE contacts SET updated_at = 1");

  // The steps share one row and run in order. The changed flag means that a row matched, not that
  // its value differed, so block_again still expects true. The blocked state is read from "p" even
  // when the step targets "x".
  struct Step {
    const char* name;
    std::function<DbResult<bool>()> op;
    bool changed;
    bool blocked_after;
  };
  const Step steps[] = {
      {"block", [&] { return block_contact_row(*db_, "p"); }, true, true},
      {"block_again", [&] { return block_contact_row(*db_, "p"); }, true, true},
      {"unblock", [&] { return unblock_contact_row(*db_, "p"); }, true, false},
      {"block_unknown", [&] { return block_contact_row(*db_, "x"); }, false, false},
      {"profile_unknown", [&] { return update_contact_profile(*db_, "x", "X", std::nullopt, std::nullopt); }, false,
       false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto r = s.op();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, s.changed);
    EXPECT_EQ(*get_contact_blocked_flag(*db_, "p"), s.blocked_after);
  }
  EXPECT_FALSE(*get_contact_blocked_flag(*db_, "not-a-contact"));
  EXPECT_GT(query_int(*db_, "SELECT updated_at FROM contacts"), 1);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM contacts"), 1);

  // An absent avatar or bio clears the stored value here instead of keeping it.
  ASSERT_TRUE(*update_contact_profile(*db_, "p", "New", std::nullopt, std::nullopt));
  auto c = **get_contact_by_peer_id(*db_, "p");
  EXPECT_EQ(c.display_name, "New");
  EXPECT_EQ(c.avatar_hash, std::nullopt);
  EXPECT_EQ(c.bio, std::nullopt);
  EXPECT_EQ(c.public_key, Bytes(32, 1));

  EXPECT_TRUE(*contact_exists(*db_, "p"));
  EXPECT_TRUE(*delete_contact_row(*db_, "p"));
  EXPECT_FALSE(*delete_contact_row(*db_, "p"));
  EXPECT_FALSE(*contact_exists(*db_, "p"));
}

TEST_F(IdentityContactsRepoTest, contact_list_fails_whole_on_a_bad_row) {
  ASSERT_TRUE(insert_contact(*db_, "p", Bytes(32, 1), Bytes(32, 2), "P", std::nullopt, std::nullopt));
  ASSERT_TRUE(insert_contact(*db_, "q", Bytes(32, 1), Bytes(32, 2), "Q", std::nullopt, std::nullopt));
  // 4294967296 is 2^32, one more than 32 bits can hold. Cutting it down would give 0, the level of
  // a new contact, so the read has to fail, and the valid row "p" is not returned alone.
  exec_sql(*db_, "UPDATE contacts SET trust_level = 4294967296 WHERE peer_id = 'q'");
  auto r = list_contacts(*db_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Integer 4294967296 out of range at index 8");
}

}  // namespace
}  // namespace ostrel::db

// Capability grants and their event log; configured bootstrap nodes.
#include <algorithm>

#include <gtest/gtest.h>

#include "src/db/repositories/bootstrap_repo.h"
#include "src/db/repositories/permissions_repo.h"
#include "tests/db/db_test_util.h"

namespace ostrel::db {
namespace {

using test::exec_sql;
using test::query_int;

// Covers two independent tables, permission grants with their event log and bootstrap nodes, each
// with its own fixture and a fresh in-memory database per test. Grant tests store rows through the
// grant helper, then revoke or replace them and check which still count as active. Node tests
// check defaults, ordering and partial updates. Raw SQL sets timestamps where the order or a later
// stamp has to be predictable.
class PermissionsRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = test::open_memory_db();
    ASSERT_TRUE(db_);
  }
  // Storing goes through the upsert, so reusing an id updates that grant instead of adding one. A
  // failed ASSERT leaves only this helper; the calling test carries on.
  void grant(const std::string& id, const std::string& issuer, const std::string& subject, const std::string& cap,
             std::optional<std::int64_t> expires_at = std::nullopt) {
    NewPermissionGrant g{.grant_id = id,
                         .issuer_peer_id = issuer,
                         .subject_peer_id = subject,
                         .capability = cap,
                         .issued_at = 1,
                         .expires_at = expires_at,
                         .payload_cbor = Bytes{1},
                         .signature = Bytes{2}};
    ASSERT_TRUE(upsert_permission_grant(*db_, g));
  }
  // Sorting the ids makes the comparison independent of the order in which the repository lists
  // grants.
  std::vector<std::string> ids(const DbResult<std::vector<PermissionGrantRecord>>& list) {
    EXPECT_TRUE(list);
    std::vector<std::string> out;
    if (list) {
      for (const auto& g : *list) out.push_back(g.grant_id);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::shared_ptr<Database> db_;
};

TEST_F(PermissionsRepoTest, active_rule_excludes_revoked_and_expired_grants) {
  // One reading of the clock serves all grants: an hour ahead cannot lapse while the test runs,
  // and one second back has already expired.
  const std::int64_t now = unix_now();
  grant("forever", "me", "bob", "chat");
  grant("future", "me", "bob", "wall_read", now + 3600);
  grant("expired", "me", "bob", "call", now - 1);
  grant("revoked", "me", "carol", "chat");
  grant("theirs", "bob", "me", "chat");
  ASSERT_TRUE(*set_grant_revoked(*db_, now, "revoked"));

  EXPECT_EQ(ids(list_active_grants_by_issuer(*db_, "me")), (std::vector<std::string>{"forever", "future"}));
  EXPECT_EQ(ids(list_active_grants_for_subject(*db_, "bob")), (std::vector<std::string>{"forever", "future"}));
  EXPECT_EQ(ids(list_active_grants_for_subject(*db_, "me")), (std::vector<std::string>{"theirs"}));

  struct Case {
    const char* issuer;
    const char* subject;
    const char* capability;
    bool active;
  };
  // Grants have a direction: "me" to "bob" and "bob" to "me" are separate rows, and holding one
  // says nothing about the other. An expired or revoked row answers the same as a missing one.
  const Case cases[] = {
      {"me", "bob", "chat", true},    {"me", "bob", "wall_read", true}, {"me", "bob", "call", false},
      {"me", "carol", "chat", false}, {"bob", "me", "chat", true},      {"me", "me", "chat", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.issuer) + "->" + c.subject + " " + c.capability);
    EXPECT_EQ(*has_active_grant(*db_, c.issuer, c.subject, c.capability), c.active);
  }
  // Only chat grants, each subject once.
  grant("forever-2", "me", "bob", "chat");
  // Bob now holds two active chat grants but is listed once. Carol is absent because her only chat
  // grant was revoked.
  EXPECT_EQ(*list_chat_peer_ids(*db_, "me"), std::vector<std::string>{"bob"});
}

TEST_F(PermissionsRepoTest, upsert_replaces_only_expiry_payload_and_signature) {
  grant("g", "me", "bob", "chat");
  // Revoking before the second upsert lets the test see that renewing a grant does not bring it
  // back to life.
  ASSERT_TRUE(*set_grant_revoked(*db_, 50, "g"));
  // Apart from the id, every field differs from the stored grant, so each check below shows
  // whether the old or the new value was kept.
  NewPermissionGrant again{.grant_id = "g",
                           .issuer_peer_id = "other",
                           .subject_peer_id = "other",
                           .capability = "call",
                           .issued_at = 99,
                           .expires_at = 1234,
                           .payload_cbor = Bytes{8},
                           .signature = Bytes{9}};
  ASSERT_TRUE(upsert_permission_grant(*db_, again));
  auto g = **get_permission_grant(*db_, "g");
  EXPECT_EQ(g.issuer_peer_id, "me");
  EXPECT_EQ(g.subject_peer_id, "bob");
  EXPECT_EQ(g.capability, "chat");
  EXPECT_EQ(g.issued_at, 1);
  EXPECT_EQ(g.expires_at, 1234);
  EXPECT_EQ(g.revoked_at, 50);  // stays revoked
  EXPECT_EQ(g.payload_cbor, Bytes{8});
  EXPECT_EQ(g.signature, Bytes{9});

  // Revoking again counts as a change and moves the time from 50 to 60; only an unknown id gives
  // false.
  EXPECT_TRUE(*set_grant_revoked(*db_, 60, "g"));
  EXPECT_EQ((*get_permission_grant(*db_, "g"))->revoked_at, 60);
  EXPECT_FALSE(*set_grant_revoked(*db_, 60, "missing"));
  EXPECT_EQ(*get_permission_grant(*db_, "missing"), std::nullopt);
}

TEST_F(PermissionsRepoTest, events_are_appended_with_reception_time) {
  NewPermissionEvent e{.event_id = "e1",
                       .event_type = "grant",
                       .entity_id = "g",
                       .author_peer_id = "me",
                       .issuer_peer_id = std::string("me"),
                       .subject_peer_id = "bob",
                       .capability = "chat",
                       .scope_json = std::nullopt,
                       .lamport_clock = 3,
                       .issued_at = 1,
                       .expires_at = std::nullopt,
                       .payload_cbor = Bytes{1},
                       .signature = Bytes{2}};
  // The clock is read before the insert, so the comparison holds even if a second passes in
  // between. The event's own issued_at of 1 would fail it, so the reception time is not copied
  // from there.
  const std::int64_t before = unix_now();
  EXPECT_EQ(*insert_permission_event(*db_, e), 1);
  EXPECT_GE(query_int(*db_, "SELECT received_at FROM permission_events"), before);
  // Absent optional values must be stored as SQL NULL; the expression gives 1 only when both
  // columns are.
  EXPECT_EQ(query_int(*db_, "SELECT scope_json IS NULL AND expires_at IS NULL FROM permission_events"), 1);
  auto dup = insert_permission_event(*db_, e);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(is_constraint_violation(dup.error()));
}

class BootstrapRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = test::open_memory_db();
    ASSERT_TRUE(db_);
  }
  // Keeps the order of the list, unlike ids in the grant fixture, because ordering is part of what
  // these tests check.
  std::vector<std::string> addresses(bool enabled_only) {
    std::vector<std::string> out;
    for (const auto& n : *list_bootstrap_nodes(*db_, enabled_only)) out.push_back(n.address);
    return out;
  }
  std::shared_ptr<Database> db_;
};

TEST_F(BootstrapRepoTest, new_node_reads_back_with_defaults) {
  // The last argument sets is_default. The missing priority is stored as 0, and the node starts
  // enabled without being asked to.
  const auto id = *insert_bootstrap_node(*db_, "/ip4/1.2.3.4/tcp/4001", std::nullopt, std::nullopt, true);
  auto nodes = *list_bootstrap_nodes(*db_, false);
  ASSERT_EQ(nodes.size(), 1u);
  const auto& n = nodes[0];
  EXPECT_EQ(n.id, id);
  EXPECT_EQ(n.name, std::nullopt);
  EXPECT_EQ(n.priority, 0);
  EXPECT_TRUE(n.is_enabled);
  EXPECT_TRUE(n.is_default);
  EXPECT_EQ(n.last_connected_at, std::nullopt);
  EXPECT_EQ(n.created_at, n.updated_at);

  EXPECT_TRUE(*bootstrap_node_exists(*db_, "/ip4/1.2.3.4/tcp/4001"));
  // Addresses are matched with case taken into account, so the upper-case prefix names a different
  // node.
  EXPECT_FALSE(*bootstrap_node_exists(*db_, "/IP4/1.2.3.4/tcp/4001"));
  // The address alone decides a duplicate; another priority and default flag do not make the node
  // distinct.
  EXPECT_FALSE(insert_bootstrap_node(*db_, "/ip4/1.2.3.4/tcp/4001", std::nullopt, 5, false));
  // A default node is never deleted.
  EXPECT_FALSE(*delete_bootstrap_node(*db_, id));
  EXPECT_EQ(addresses(false).size(), 1u);
}

TEST_F(BootstrapRepoTest, lists_order_by_priority_age_and_last_connection) {
  ASSERT_TRUE(insert_bootstrap_node(*db_, "old", std::nullopt, 0, false));
  ASSERT_TRUE(insert_bootstrap_node(*db_, "young", std::nullopt, 0, false));
  ASSERT_TRUE(insert_bootstrap_node(*db_, "urgent", std::nullopt, -1, false));
  ASSERT_TRUE(insert_bootstrap_node(*db_, "late", std::nullopt, 0, false));
  // Nodes inserted within the same second could share a creation time, so distinct ages are
  // written by hand. Only "old" and "late" get a connection time.
  exec_sql(*db_, "UPDATE bootstrap_nodes SET created_at = 10 WHERE address = 'old';"
                 "UPDATE bootstrap_nodes SET created_at = 20 WHERE address = 'young';"
                 "UPDATE bootstrap_nodes SET created_at = 30 WHERE address = 'late';"
                 "UPDATE bootstrap_nodes SET last_connected_at = 5 WHERE address = 'old';"
                 "UPDATE bootstrap_nodes SET last_connected_at = 9 WHERE address = 'late';");
  // Lower priority numbers come first, so "urgent" with -1 leads, and the rest follow by creation
  // time: 10, 20, 30.
  EXPECT_EQ(addresses(false), (std::vector<std::string>{"urgent", "old", "young", "late"}));
  // This list also starts with priority but then prefers the latest connection: "late" at 9, "old"
  // at 5, and "young", which never connected, last. "urgent" has not connected either and still
  // leads.
  EXPECT_EQ(*list_enabled_bootstrap_addresses(*db_), (std::vector<std::string>{"urgent", "late", "old", "young"}));

  // Position 2 is "young" only because of the full-list order checked above.
  const auto young = (*list_bootstrap_nodes(*db_, false))[2].id;
  // Disabling removes the node from both enabled lists but keeps its row, so the full list still
  // has four entries.
  ASSERT_TRUE(*update_bootstrap_node_row(*db_, young, std::nullopt, false, std::nullopt));
  EXPECT_EQ(addresses(true), (std::vector<std::string>{"urgent", "old", "late"}));
  EXPECT_EQ(addresses(false).size(), 4u);
  EXPECT_EQ(*list_enabled_bootstrap_addresses(*db_), (std::vector<std::string>{"urgent", "late", "old"}));
  EXPECT_TRUE(*delete_bootstrap_node(*db_, young));
  EXPECT_FALSE(*delete_bootstrap_node(*db_, young));
}

TEST_F(BootstrapRepoTest, update_sets_only_the_given_fields) {
  const auto id = *insert_bootstrap_node(*db_, "a", std::string("Name"), 3, false);
  // With the stamp lowered to 1, even the step that passes no field can be seen to refresh
  // updated_at.
  exec_sql(*db_, "UPDATE bootstrap_nodes SET updated_at = 1");
  // An absent field means keep the stored value. The steps run on one row in sequence, so
  // expectations carry over: priority 7 set by all_three is still expected in the next step, and
  // priority_only then changes it to -2 along with the enabled flag.
  struct Case {
    const char* name;
    std::optional<std::string> new_name;
    std::optional<bool> enabled;
    std::optional<std::int32_t> priority;
    const char* expect_name;
    bool expect_enabled;
    std::int32_t expect_priority;
  };
  const Case cases[] = {
      {"only_stamp", std::nullopt, std::nullopt, std::nullopt, "Name", true, 3},
      {"all_three", std::string("Other"), false, 7, "Other", false, 7},
      {"empty_name_is_stored", std::string(""), std::nullopt, std::nullopt, "", false, 7},
      {"priority_only", std::nullopt, true, -2, "", true, -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(*update_bootstrap_node_row(*db_, id, c.new_name, c.enabled, c.priority));
    const auto n = (*list_bootstrap_nodes(*db_, false))[0];
    EXPECT_EQ(n.name, c.expect_name);
    EXPECT_EQ(n.is_enabled, c.expect_enabled);
    EXPECT_EQ(n.priority, c.expect_priority);
    EXPECT_GT(n.updated_at, 1);
    EXPECT_EQ(n.address, "a");
  }
  // An id without a row reports false and is not an error, so callers must look at the value as
  // well as at the result.
  EXPECT_FALSE(*update_bootstrap_node_row(*db_, id + 100, std::string("x"), true, 1));
}

}  // namespace
}  // namespace ostrel::db

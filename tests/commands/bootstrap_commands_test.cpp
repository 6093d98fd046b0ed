// The stored bootstrap node list through the dispatcher: the JSON form of a
// row, the checks on add, updates that touch only what is given, default
// nodes that stay, the orders of the two lists, and argument types.
#include "src/commands/bootstrap/bootstrap_commands.h"
#include "tests/commands/identity_accounts_fixture.h"

namespace ostrel::commands {
namespace {

using ipc::Json;

class BootstrapCommandsTest : public test::IdentityAccountsFixture {
 protected:
  // Adds only the bootstrap commands; the nodes themselves are kept in the fixture's database.
  BootstrapCommandsTest() { register_bootstrap_commands(table_); }

  // The command answers the new row's id, which the tests need for later updates and removals.
  std::int64_t add(const std::string& args) { return ok("add_bootstrap_node_config", args).get<std::int64_t>(); }
  // Keeps the order of the rows, so a comparison checks sorting as well as content.
  std::vector<std::string> addresses_of(const Json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["address"]);
    return out;
  }
};

TEST_F(BootstrapCommandsTest, a_new_node_has_its_defaults_and_every_key) {
  const std::int64_t id = add(R"({"address":"/ip4/10.0.0.1/tcp/4001"})");
  const Json rows = ok("get_bootstrap_nodes");
  ASSERT_EQ(rows.size(), 1u);
  const Json& row = rows[0];
  std::vector<std::string> keys;
  for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
  // The keys are gathered by walking the row, so their order is checked along with their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "address", "name", "isEnabled", "priority", "isDefault",
                                            "lastConnectedAt", "createdAt", "updatedAt"}));
  EXPECT_EQ(row["id"], id);
  EXPECT_EQ(row["address"], "/ip4/10.0.0.1/tcp/4001");
  EXPECT_EQ(row["name"], nullptr);
  EXPECT_EQ(row["isEnabled"], true);
  EXPECT_EQ(row["priority"], 0);
  EXPECT_EQ(row["isDefault"], false);
  EXPECT_EQ(row["lastConnectedAt"], nullptr);
  // A new row gets one time for both fields.
  EXPECT_EQ(row["createdAt"], row["updatedAt"]);
}

TEST_F(BootstrapCommandsTest, add_checks_the_address_and_stores_its_text) {
  const std::string p2p = "/ip4/10.0.0.2/tcp/4001/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";
  // Priority -1 places this node before the next one, which has the default 0; the final check
  // relies on that.
  add(R"({"address":")" + p2p + R"(","name":"home","priority":-1})");
  // This is the first address without its p2p part. Duplicates are found by the exact text, so
  // both are stored.
  add(R"({"address":"/ip4/10.0.0.2/tcp/4001"})");  // another text for a near address
  struct Case {
    const char* args;
    // Null means that only the start of the details is compared, because the rest is the address
    // parser's own wording.
    const char* details;
  };
  const Case refusals[] = {
      {R"({"address":"10.0.0.3"})", "Validation error: Invalid multiaddress: invalid multiaddr"},
      {R"({"address":"/ip4/999.0.0.1/tcp/1"})", nullptr},  // a parser message after the prefix
      {R"({"address":"/ip4/10.0.0.2/tcp/4001"})", "Validation error: Bootstrap node with this address already exists"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.args);
    auto r = call("add_bootstrap_node_config", c.args);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value["code"], "VALIDATION_ERROR");
    if (c.details) {
      EXPECT_EQ(r.value["details"], c.details);
    } else {
      EXPECT_TRUE(r.value["details"].get<std::string>().starts_with("Validation error: Invalid multiaddress: "));
    }
  }
  // The refused calls have added no row.
  EXPECT_EQ(addresses_of(ok("get_bootstrap_nodes")), (std::vector<std::string>{p2p, "/ip4/10.0.0.2/tcp/4001"}));
}

TEST_F(BootstrapCommandsTest, update_and_remove_touch_only_what_they_name) {
  const std::int64_t id = add(R"({"address":"/ip4/10.0.0.1/tcp/1","name":"a"})");
  // Goes straight to the database because a node added through the command is never a default one.
  // The last argument sets is_default, which the query below looks for.
  db::insert_bootstrap_node(*db_, "/ip4/10.0.0.9/tcp/9", std::string("built in"), 0, true).value();
  // Left without its closing brace, so each call can append further fields or just close the
  // object.
  const std::string by_id = R"({"id":)" + std::to_string(id);

  // The answer tells whether the row exists, not whether a value changed: an update with nothing
  // but the id is true.
  EXPECT_EQ(ok("update_bootstrap_node", by_id + "}"), Json(true));
  EXPECT_EQ(ok("update_bootstrap_node", by_id + R"(,"name":null,"isEnabled":false,"priority":7})"), Json(true));
  // Stays null if the id is not found, and the checks after the loop then fail.
  Json row;
  for (const auto& r : ok("get_bootstrap_nodes"))
    if (r["id"] == id) row = r;
  EXPECT_EQ(row["name"], "a");  // null leaves the name
  EXPECT_EQ(row["isEnabled"], false);
  EXPECT_EQ(row["priority"], 7);
  // An unknown id is answered with false, not with an error object.
  EXPECT_EQ(ok("update_bootstrap_node", R"({"id":999,"name":"x"})"), Json(false));

  const std::int64_t default_id = db::test::query_int(*db_, "SELECT id FROM bootstrap_nodes WHERE is_default = 1");
  // False covers two cases: a default node, which is kept, and on the next line an id that does
  // not exist.
  EXPECT_EQ(ok("remove_bootstrap_node", R"({"id":)" + std::to_string(default_id) + "}"), Json(false));
  EXPECT_EQ(ok("remove_bootstrap_node", R"({"id":999})"), Json(false));
  EXPECT_EQ(ok("remove_bootstrap_node", by_id + "}"), Json(true));
  EXPECT_EQ(addresses_of(ok("get_bootstrap_nodes")), std::vector<std::string>{"/ip4/10.0.0.9/tcp/9"});
}

TEST_F(BootstrapCommandsTest, lists_come_in_priority_order) {
  // Four nodes with priorities 0, -1, 0 and -5; a lower number comes first. The two with 0 are
  // there to show how each list breaks a tie.
  const std::int64_t later = add(R"({"address":"/ip4/10.0.0.1/tcp/1"})");
  add(R"({"address":"/ip4/10.0.0.2/tcp/2","priority":-1})");
  const std::int64_t older = add(R"({"address":"/ip4/10.0.0.3/tcp/3"})");
  const std::int64_t off = add(R"({"address":"/ip4/10.0.0.4/tcp/4","priority":-5})");
  // Moves this node's creation far into the past. Nodes added in quick succession could otherwise
  // carry the same time and leave the order open.
  db::test::exec_sql(*db_, "UPDATE bootstrap_nodes SET created_at = 100 WHERE id = " + std::to_string(older));
  db::test::exec_sql(*db_, "UPDATE bootstrap_nodes SET last_connected_at = 50 WHERE id = " + std::to_string(later));
  // This node has the lowest number and so would lead any list that failed to leave out disabled
  // nodes.
  ok("update_bootstrap_node", R"({"id":)" + std::to_string(off) + R"(,"isEnabled":false})");

  EXPECT_EQ(addresses_of(ok("get_bootstrap_nodes")),
            (std::vector<std::string>{"/ip4/10.0.0.4/tcp/4", "/ip4/10.0.0.2/tcp/2", "/ip4/10.0.0.3/tcp/3",
                                      "/ip4/10.0.0.1/tcp/1"}));
  EXPECT_EQ(addresses_of(ok("get_bootstrap_nodes", R"({"enabledOnly":true})")),
            (std::vector<std::string>{"/ip4/10.0.0.2/tcp/2", "/ip4/10.0.0.3/tcp/3", "/ip4/10.0.0.1/tcp/1"}));
  // Null means the same as leaving the flag out, so the disabled node is counted again.
  EXPECT_EQ(ok("get_bootstrap_nodes", R"({"enabledOnly":null})").size(), 4u);
  // Equal priority: the node connected most recently first, never connected last.
  EXPECT_EQ(ok("get_enabled_bootstrap_addresses"),
            Json({"/ip4/10.0.0.2/tcp/2", "/ip4/10.0.0.1/tcp/1", "/ip4/10.0.0.3/tcp/3"}));
}

TEST_F(BootstrapCommandsTest, arguments_are_read_by_key_and_type) {
  // The priority 2147483648 is one more than a signed 32-bit number can hold. Nothing is converted
  // either: "1" is no id, "yes" and 1 are no booleans, and 1.5 is not cut to 1.
  const std::pair<const char*, const char*> cases[] = {
      {"add_bootstrap_node_config", R"({})"},
      {"add_bootstrap_node_config", R"({"address":"/ip4/1.2.3.4/tcp/1","priority":2147483648})"},
      {"add_bootstrap_node_config", R"({"address":"/ip4/1.2.3.4/tcp/1","name":3})"},
      {"update_bootstrap_node", R"({"id":"1"})"},
      {"update_bootstrap_node", R"({"id":1,"isEnabled":"yes"})"},
      {"remove_bootstrap_node", R"({"id":1.5})"},
      {"get_bootstrap_nodes", R"({"enabledOnly":1})"},
  };
  for (const auto& [name, args] : cases) {
    SCOPED_TRACE(std::string(name) + " " + args);
    auto r = call(name, args);
    EXPECT_FALSE(r.ok);
    // The dispatcher's plain-text argument error.
    EXPECT_TRUE(r.value.is_string() && r.value.get<std::string>().starts_with("invalid args `")) << r.value.dump();
  }
  // Two of the refused adds had a good address, so the empty list shows that a bad argument stops
  // the call before anything is stored.
  EXPECT_EQ(ok("get_bootstrap_nodes"), Json::array());
}

}  // namespace
}  // namespace ostrel::commands

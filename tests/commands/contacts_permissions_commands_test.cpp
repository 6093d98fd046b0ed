// The contact and grant commands through the dispatcher: their argument
// keys and types, the JSON records they answer (camelCase contacts,
// snake_case grants) and the errors the page sees.
#include <gtest/gtest.h>

#include "tests/commands/contacts_fixture.h"

namespace ostrel::commands {
namespace {

using ipc::Json;
using services::test::TestPeer;
using test::ContactsPermissionsCommandsTest;
using test::kCreate;

// Runs the contact and grant commands by name with JSON text and checks their answers, from plain
// round trips to refusals. Contacts can be added without an identity, while granting needs one
// that exists and is unlocked, so the grant tests create it first and lock it last. Tests of
// refused writes end by listing the records, to show that nothing was stored.
TEST_F(ContactsPermissionsCommandsTest, contacts_round_trip_as_contact_info) {
  TestPeer bob, carol;
  const Json id = ok("add_contact", add_args(bob, "bob"));
  ASSERT_TRUE(id.is_number_integer());
  ok("add_contact", add_args(carol, "Carol"));
  EXPECT_EQ(ok("block_contact", peer_arg(carol)), true);

  Json all = ok("get_contacts");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["displayName"], "Carol");
  EXPECT_EQ(all[0]["isBlocked"], true);
  EXPECT_FALSE(all[0].contains("publicKey"));
  Json active = ok("get_active_contacts");
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0]["id"], id);
  EXPECT_EQ(ok("get_contact", peer_arg(bob))["bio"], nullptr);
  EXPECT_EQ(ok("get_contact", R"({"peerId":"nobody"})"), nullptr);
  EXPECT_EQ(ok("is_contact", peer_arg(bob)), true);
  EXPECT_EQ(ok("is_contact_blocked", peer_arg(carol)), true);
  EXPECT_EQ(ok("unblock_contact", peer_arg(carol)), true);
  EXPECT_EQ(ok("remove_contact", peer_arg(carol)), true);
  EXPECT_EQ(ok("remove_contact", peer_arg(carol)), false);
}

TEST_F(ContactsPermissionsCommandsTest, argument_errors_stop_before_the_body) {
  TestPeer bob;
  Json bad_key = Json::parse(add_args(bob, "Bob"));
  // A string where an array of bytes is expected: the wrong JSON type.
  bad_key["publicKey"] = "AAAA";
  Json big_byte = Json::parse(add_args(bob, "Bob"));
  // One above 255, the largest value a byte can hold.
  big_byte["x25519Public"][0] = 256;
  struct Case {
    const char* command;
    std::string args;
    const char* error;
  } cases[] = {
      {"add_contact", bad_key.dump(), "invalid args `publicKey` for command `add_contact`"},
      {"add_contact", big_byte.dump(), "invalid args `x25519Public` for command `add_contact`"},
      {"get_contact", "{}", "invalid args `peerId` for command `get_contact`"},
      {"grant_permission", R"({"subjectPeerId":"p","capability":"chat","expiresInSeconds":1.5})",
       "invalid args `expiresInSeconds` for command `grant_permission`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Json err = error_of(c.command, c.args);
    // Refused arguments give a plain string, not the object with code and details that an error
    // from the command's body gives.
    ASSERT_TRUE(err.is_string()) << err.dump();
    EXPECT_TRUE(err.get<std::string>().starts_with(c.error)) << err.dump();
  }
  EXPECT_EQ(ok("get_contacts"), Json::array());
}

TEST_F(ContactsPermissionsCommandsTest, a_contact_with_keys_of_another_peer_is_refused) {
  TestPeer bob, mallory;
  Json args = Json::parse(add_args(bob, "Bob"));
  // A valid key in itself, so the argument parsing accepts it; it is refused because it does not
  // belong to bob's peer id.
  args["publicKey"] = mallory.public_key;
  Json err = error_of("add_contact", args.dump());
  EXPECT_EQ(err["code"], "VALIDATION_ERROR");
  EXPECT_EQ(ok("get_contacts"), Json::array());
}

TEST_F(ContactsPermissionsCommandsTest, grants_answer_snake_case_records) {
  ok("create_identity", kCreate);
  Json g = ok("grant_permission", R"({"subjectPeerId":"bob","capability":"wall_read","expiresInSeconds":null})");
  std::vector<std::string> keys;
  // Collected in iteration order, so the comparison below fixes the order of the fields as well as
  // their names.
  for (auto it = g.begin(); it != g.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"grant_id", "capability", "subject_peer_id", "issued_at", "expires_at"}));
  EXPECT_EQ(g["expires_at"], nullptr);

  // Answers one grant per capability, the one held before included, in the order chat, wall_read,
  // call.
  Json all = ok("grant_all_permissions", R"({"subjectPeerId":"bob"})");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["capability"], "chat");
  EXPECT_EQ(all[1]["capability"], "wall_read");
  EXPECT_EQ(all[1]["grant_id"], g["grant_id"]);  // already held: the same grant
  EXPECT_EQ(all[2]["capability"], "call");

  // Still three, not four: the earlier wall_read grant was reused.
  EXPECT_EQ(ok("get_granted_permissions").size(), 3u);
  EXPECT_EQ(ok("get_chat_peers"), Json::array({"bob"}));
  // The two queries look in opposite directions. Having granted "call" to bob means that bob has
  // it from us, but not that we have it from bob.
  EXPECT_EQ(ok("peer_has_capability", R"({"peerId":"bob","capability":"call"})"), true);
  EXPECT_EQ(ok("we_have_capability", R"({"issuerPeerId":"bob","capability":"call"})"), false);
  // Index 2 is the "call" grant, so the same query that was true above must now be false.
  EXPECT_EQ(ok("revoke_permission", Json{{"grantId", all[2]["grant_id"]}}.dump()), true);
  EXPECT_EQ(ok("peer_has_capability", R"({"peerId":"bob","capability":"call"})"), false);
  EXPECT_EQ(ok("get_received_permissions"), Json::array());
}

TEST_F(ContactsPermissionsCommandsTest, grant_errors_reach_the_page) {
  // Must run before create_identity, as it expects the error for a missing identity.
  EXPECT_EQ(code_of("grant_permission", R"({"subjectPeerId":"bob","capability":"chat"})"), "IDENTITY_NOT_FOUND");
  ok("create_identity", kCreate);
  // Capability names are matched with their case: "Chat" is not "chat".
  Json bad = error_of("peer_has_capability", R"({"peerId":"bob","capability":"Chat"})");
  EXPECT_EQ(bad["details"], "Validation error: Invalid capability: Chat");
  // A lifetime of 0 seconds is refused, whereas null, as in the test above, gives a grant without
  // expiry.
  EXPECT_EQ(code_of("grant_permission", R"({"subjectPeerId":"bob","capability":"chat","expiresInSeconds":0})"),
            "VALIDATION_ERROR");
  EXPECT_EQ(code_of("revoke_permission", R"({"grantId":"nope"})"), "NOT_FOUND");
  // Locking blocks new grants but not reading them. The list is empty because every grant
  // attempted here failed.
  ok("lock_identity");
  EXPECT_EQ(code_of("grant_all_permissions", R"({"subjectPeerId":"bob"})"), "IDENTITY_LOCKED");
  EXPECT_EQ(ok("get_granted_permissions"), Json::array());
}

TEST_F(ContactsPermissionsCommandsTest, request_peer_identity_checks_the_peer_id_before_the_network) {
  // The network is missing here too, so this error shows that the peer id is checked first.
  Json bad = error_of("request_peer_identity", R"({"peerId":"not-a-peer"})");
  EXPECT_EQ(bad["code"], "VALIDATION_ERROR");
  EXPECT_TRUE(bad["details"].get<std::string>().starts_with("Validation error: Invalid peer ID: ")) << bad.dump();
  TestPeer bob;
  // A well-formed id passes that check and gets as far as the missing network.
  EXPECT_EQ(code_of("request_peer_identity", peer_arg(bob)), "NETWORK_NOT_INITIALIZED");
}

}  // namespace
}  // namespace ostrel::commands

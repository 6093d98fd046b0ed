// The identity commands through the dispatcher: arguments, answers, error
// objects, the account registered at creation and the delivered deep links.
#include <fstream>

#include "tests/commands/identity_accounts_fixture.h"

namespace ostrel::commands {
namespace {

using ipc::Json;
using test::IdentityAccountsFixture;

// The passphrase has to keep its space, because the create test searches the whole answer for this
// text. The tests that unlock repeat it as a literal, so a change here must be made in each of
// them too.
constexpr const char* kCreateWithBio = R"({"request":{"displayName":"Alice","passphrase":"secret pw1","bio":"hi"}})";

// The suites work through three fixture helpers: ok gives the answer of a command that must
// succeed, code_of the code of an error object, and call the raw reply. Each TEST_F runs on a new
// fixture object, so a test that needs an identity creates it first and no test builds on another.
class IdentityCommandsTest : public IdentityAccountsFixture {};

// With no identity, the queries answer false or null, while reading the peer id and unlocking fail
// with IDENTITY_NOT_FOUND.
TEST_F(IdentityCommandsTest, fresh_profile_answers) {
  EXPECT_EQ(ok("has_identity"), Json(false));
  EXPECT_EQ(ok("is_identity_unlocked"), Json(false));
  EXPECT_EQ(ok("get_identity_info"), Json(nullptr));
  EXPECT_EQ(code_of("get_peer_id"), "IDENTITY_NOT_FOUND");
  EXPECT_EQ(code_of("unlock_identity", R"({"passphrase":"secret pw1"})"), "IDENTITY_NOT_FOUND");
  // Locking and both updates answer null here and not an error. The has_identity check after them
  // shows that an update does not create an identity as a side effect.
  EXPECT_EQ(ok("lock_identity"), Json(nullptr));
  EXPECT_EQ(ok("update_display_name", R"({"displayName":"x"})"), Json(nullptr));
  EXPECT_EQ(ok("update_bio", R"({"bio":null})"), Json(nullptr));
  EXPECT_EQ(ok("has_identity"), Json(false));
}

// A request of the wrong shape is answered with plain text, not with an object holding a code.
TEST_F(IdentityCommandsTest, arguments_are_read_by_key_and_type) {
  struct Case {
    const char* command;
    const char* args;
    const char* rejection;  // the dispatcher's text
  };
  // The first case lacks the whole key and the second lacks a field inside it, so both texts blame
  // `request` and differ after the colon. The array case is measured against the 4 elements of the
  // struct: two entries give "invalid length 2".
  const Case cases[] = {
      {"create_identity", R"({})", "invalid args `request` for command `create_identity`: command create_identity "
                                   "missing required key request"},
      {"create_identity", R"({"request":{"displayName":"A"}})",
       "invalid args `request` for command `create_identity`: missing field `passphrase`"},
      {"create_identity", R"({"request":{"displayName":"A","passphrase":"p","bio":5}})",
       "invalid args `request` for command `create_identity`: invalid type: integer `5`, expected a string"},
      {"create_identity", R"({"request":["A","p"]})",
       "invalid args `request` for command `create_identity`: invalid length 2, expected struct "
       "CreateIdentityRequest with 4 elements"},
      {"unlock_identity", R"({"passphrase":1})",
       "invalid args `passphrase` for command `unlock_identity`: invalid type: integer `1`, expected a string"},
      {"update_display_name", R"({"displayName":null})",
       "invalid args `displayName` for command `update_display_name`: invalid type: null, expected a string"},
      {"update_bio", R"({"bio":true})",
       "invalid args `bio` for command `update_bio`: invalid type: boolean `true`, expected a string"},
      {"update_passphrase_hint", R"({"hint":[]})",
       "invalid args `hint` for command `update_passphrase_hint`: invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto r = call(c.command, c.args);
    EXPECT_FALSE(r.ok);
    // Comparing with a JSON string also fails if an error object comes back.
    EXPECT_EQ(r.value, Json(c.rejection));
  }
  // Three of the create cases carried a display name and two of those a passphrase, yet none may
  // leave an identity behind.
  EXPECT_EQ(ok("has_identity"), Json(false));
}

// One create is checked from three sides: its own answer, the identity queries and the account
// registry. The second create at the end must then leave all of this as it was.
TEST_F(IdentityCommandsTest, create_registers_the_account_and_answers_the_info) {
  const Json info = ok("create_identity", kCreateWithBio);
  ASSERT_TRUE(info.is_object());
  std::vector<std::string> keys;
  // Keys are gathered in iteration order, so a moved key fails as well as a missing or added one.
  // The expected list is not alphabetical, which means Json must keep insertion order.
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"peerId", "publicKey", "x25519Public", "displayName", "avatarHash", "bio",
                                            "passphraseHint", "createdAt", "updatedAt"}));
  EXPECT_EQ(info["displayName"], "Alice");
  EXPECT_EQ(info["bio"], "hi");
  // The request gave neither hint nor avatar; both keys are still present and hold null.
  EXPECT_EQ(info["passphraseHint"], nullptr);
  EXPECT_EQ(info["avatarHash"], nullptr);
  const std::string peer_id = info["peerId"];
  // The space is in none of the key encodings: only a leak can match.
  EXPECT_EQ(info.dump().find("secret pw1"), std::string::npos);

  // Creating leaves the identity unlocked, with no unlock_identity in between.
  EXPECT_EQ(ok("is_identity_unlocked"), Json(true));
  EXPECT_EQ(ok("get_peer_id"), Json(peer_id));
  EXPECT_EQ(ok("get_identity_info"), info);

  // The account is filed under the peer id itself. Joining the id into the JSON text works as long
  // as it holds no character that JSON must escape.
  const Json account = ok("get_account", R"({"accountId":")" + peer_id + R"("})");
  EXPECT_EQ(account["id"], peer_id);
  EXPECT_EQ(account["displayName"], "Alice");
  EXPECT_EQ(account["bio"], "hi");
  EXPECT_EQ(account["dataPath"], "profile-test");
  // Creating also makes the new account the active one.
  EXPECT_EQ(ok("get_active_account")["id"], peer_id);

  // A second create fails and changes neither the registry nor the identity.
  const std::string registry = ok("list_accounts").dump();
  EXPECT_EQ(code_of("create_identity", R"({"request":{"displayName":"B","passphrase":"x"}})"), "ALREADY_EXISTS");
  // Comparing the dumped text catches any changed value in the list, not just an added account.
  EXPECT_EQ(ok("list_accounts").dump(), registry);
  EXPECT_EQ(ok("get_identity_info"), info);
}

// An empty passphrase has the right type, so it passes the argument reading and is refused by the
// command with an error object. Neither the identity nor an account is left behind.
TEST_F(IdentityCommandsTest, create_refuses_an_empty_passphrase) {
  auto r = call("create_identity", R"({"request":{"displayName":"A","passphrase":""}})");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "VALIDATION_ERROR");
  EXPECT_EQ(ok("has_identity"), Json(false));
  EXPECT_EQ(ok("has_accounts"), Json(false));
}

// Trouble with the registry does not fail the create: the identity is made and unlocked, and the
// answer has its peer id as usual.
TEST_F(IdentityCommandsTest, create_succeeds_when_the_registry_cannot_be_read) {
  {
    // The inner block closes the stream, so the broken JSON is on disk before create_identity
    // runs.
    std::ofstream out(dir_.path() / "accounts.json");
    out << "{ broken";
  }
  const Json info = ok("create_identity", R"({"request":{"displayName":"A","passphrase":"p"}})");
  EXPECT_TRUE(info.contains("peerId"));
  EXPECT_EQ(ok("is_identity_unlocked"), Json(true));
  EXPECT_EQ(code_of("list_accounts"), "SERIALIZATION_ERROR");  // not repaired
}

TEST_F(IdentityCommandsTest, lock_unlock_and_a_wrong_passphrase) {
  const Json info = ok("create_identity", kCreateWithBio);
  EXPECT_EQ(ok("lock_identity"), Json(nullptr));
  EXPECT_EQ(ok("is_identity_unlocked"), Json(false));

  auto wrong = call("unlock_identity", R"({"passphrase":"nope"})");
  ASSERT_FALSE(wrong.ok);
  // The whole object is compared, which fixes the message, details and recovery texts along with
  // the code.
  EXPECT_EQ(wrong.value, Json::parse(R"({"code":"IDENTITY_INVALID_PASSPHRASE","message":"Invalid passphrase",)"
                                     R"("details":"Identity error: Decryption failed - invalid passphrase",)"
                                     R"("recovery":"Check your passphrase and try again"})"));
  // A failed attempt leaves the identity locked.
  EXPECT_EQ(ok("is_identity_unlocked"), Json(false));

  // Unlocking does not touch the registry.
  const std::string registry = ok("list_accounts").dump();
  // Unlocking answers the same info as the create, updatedAt included, so it must not count as a
  // profile change.
  EXPECT_EQ(ok("unlock_identity", R"({"passphrase":"secret pw1"})"), info);
  EXPECT_EQ(ok("is_identity_unlocked"), Json(true));
  EXPECT_EQ(ok("list_accounts").dump(), registry);
}

// Links wait in pending_ until a create or an unlock succeeds, and are then sent as events in the
// order they were pushed.
TEST_F(IdentityCommandsTest, queued_links_are_delivered_after_success_only) {
  pending_->push("ostrel://first");
  pending_->push("ostrel://second");
  ok("create_identity", kCreateWithBio);
  EXPECT_EQ(events_seen_, (std::vector<std::string>{R"(deep_link_contact "ostrel://first")",
                                                    R"(deep_link_contact "ostrel://second")"}));
  ok("lock_identity");
  // The events of the create are cleared, so that the empty check below speaks for the failed
  // unlock alone.
  events_seen_.clear();
  pending_->push("ostrel://third");
  code_of("unlock_identity", R"({"passphrase":"bad"})");
  EXPECT_TRUE(events_seen_.empty());
  // The failed unlock must neither deliver the link nor drop it; it is still queued for the next
  // attempt.
  EXPECT_EQ(pending_->snapshot(), std::vector<std::string>{"ostrel://third"});
  ok("unlock_identity", R"({"passphrase":"secret pw1"})");
  EXPECT_EQ(events_seen_, std::vector<std::string>{R"(deep_link_contact "ostrel://third")"});
  // Delivery empties the queue, so a later unlock does not send the same link again.
  EXPECT_TRUE(pending_->snapshot().empty());
}

TEST_F(IdentityCommandsTest, profile_updates_change_the_identity_not_the_registry) {
  const Json info = ok("create_identity", kCreateWithBio);
  const std::string registry = ok("list_accounts").dump();
  // An empty display name is accepted and stored as it is, unlike an empty passphrase.
  EXPECT_EQ(ok("update_display_name", R"({"displayName":""})"), Json(nullptr));
  EXPECT_EQ(ok("update_bio", R"({"bio":null})"), Json(nullptr));
  // Setting a hint needs the passphrase along with it.
  EXPECT_EQ(code_of("update_passphrase_hint", R"({"hint":"remember"})"), "VALIDATION_ERROR");
  // The passphrase given is the right one, so the hint itself is refused: with case ignored,
  // "SECRET pw1 !" contains "secret pw1".
  EXPECT_EQ(code_of("update_passphrase_hint", R"({"hint":"SECRET pw1 !","passphrase":"secret pw1"})"),
            "VALIDATION_ERROR");
  EXPECT_EQ(ok("update_passphrase_hint", R"({"hint":"remember","passphrase":"secret pw1"})"), Json(nullptr));
  const Json now = ok("get_identity_info");
  EXPECT_EQ(now["displayName"], "");
  EXPECT_EQ(now["bio"], nullptr);
  EXPECT_EQ(now["passphraseHint"], "remember");
  EXPECT_EQ(now["peerId"], info["peerId"]);
  EXPECT_EQ(ok("list_accounts").dump(), registry);
  // Works while locked.
  ok("lock_identity");
  // With no hint the stored one is cleared, and this needs neither the passphrase nor an unlocked
  // identity.
  EXPECT_EQ(ok("update_passphrase_hint", R"({})"), Json(nullptr));
  EXPECT_EQ(ok("get_identity_info")["passphraseHint"], nullptr);
}

}  // namespace
}  // namespace ostrel::commands

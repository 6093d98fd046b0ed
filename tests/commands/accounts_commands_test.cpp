// The account commands through the dispatcher: answers in the account
// object's form, null for what is not there, error objects and arguments.
#include "tests/commands/identity_accounts_fixture.h"

#include <fstream>

#include <fmt/format.h>

#include "src/crypto/base64.h"
#include "src/crypto/sha256.h"

namespace ostrel::commands {
namespace {

using ipc::Json;
using test::IdentityAccountsFixture;

class AccountsCommandsTest : public IdentityAccountsFixture {
 protected:
  // Bob is registered last, which makes peerB the active account at the start of each test. Alice
  // has neither bio nor avatar, so both the filled and the null form of those fields are at hand.
  void SetUp() override {
    ASSERT_TRUE(accounts_->register_account("peerA", "Alice", std::nullopt, std::nullopt));
    ASSERT_TRUE(accounts_->register_account("peerB", "Bob", "bio", "hash"));
  }
};

// The same fixture without SetUp's two accounts, for answers from an empty registry.
class AccountsCommandsFreshTest : public IdentityAccountsFixture {};

TEST_F(AccountsCommandsFreshTest, empty_registry_answers) {
  EXPECT_EQ(ok("has_accounts"), Json(false));
  EXPECT_EQ(ok("list_accounts"), Json::array());
  // An unknown account is a successful null here, whereas commands that change an account answer
  // NOT_FOUND.
  EXPECT_EQ(ok("get_account", R"({"accountId":"x"})"), Json(nullptr));
  EXPECT_EQ(ok("get_active_account"), Json(nullptr));
  // Reading alone must not create the registry file.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "accounts.json"));
}

TEST_F(AccountsCommandsTest, reads_answer_the_account_objects) {
  EXPECT_EQ(ok("has_accounts"), Json(true));
  const Json b = ok("get_account", R"({"accountId":"peerB"})");
  // The time is taken from the answer because it depends on the clock. Using it for both createdAt
  // and lastAccessedAt below also requires the two to be equal right after registration.
  const auto stamp = b["createdAt"].get<std::int64_t>();
  // Comparing the dumped text rather than the parsed value pins the order of the keys as well as
  // their contents.
  EXPECT_EQ(b.dump(), R"({"id":"peerB","displayName":"Bob","avatarHash":"hash","bio":"bio","peerId":"peerB",)"
                      R"("createdAt":)" + std::to_string(stamp) + R"(,"lastAccessedAt":)" + std::to_string(stamp) +
                          R"(,"dataPath":"profile-test"})");
  EXPECT_EQ(ok("get_active_account"), b);
  EXPECT_EQ(ok("get_account", R"({"accountId":"nobody"})"), Json(nullptr));
  const Json list = ok("list_accounts");
  ASSERT_EQ(list.size(), 2u);
  const Json a = ok("get_account", R"({"accountId":"peerA"})");
  // Values that were not given appear as null.
  EXPECT_EQ(a["avatarHash"], nullptr);
  EXPECT_EQ(a["bio"], nullptr);
}

TEST_F(AccountsCommandsTest, set_active_moves_the_account_to_the_head) {
  const Json a = ok("set_active_account", R"({"accountId":"peerA"})");
  EXPECT_EQ(a["id"], "peerA");
  // Compares the whole object, so reading the active account must not change it, its access time
  // included.
  EXPECT_EQ(ok("get_active_account"), a);
  EXPECT_EQ(ok("list_accounts")[0]["id"], "peerA");

  auto missing = call("set_active_account", R"({"accountId":"nobody"})");
  ASSERT_FALSE(missing.ok);
  // The error object has a fixed message for its code; the part about this very account is in
  // details.
  EXPECT_EQ(missing.value, Json::parse(R"({"code":"NOT_FOUND","message":"The requested item was not found",)"
                                       R"("details":"Not found: Account nobody not found"})"));
}

TEST_F(AccountsCommandsTest, update_replaces_given_fields_only) {
  const Json before = ok("get_account", R"({"accountId":"peerB"})");
  // With no field given the call still succeeds and answers the unchanged account.
  EXPECT_EQ(ok("update_account_metadata", R"({"accountId":"peerB"})"), before);
  // Null counts as not given, so it can't be used to clear a bio or an avatar.
  EXPECT_EQ(ok("update_account_metadata", R"({"accountId":"peerB","bio":null,"avatarHash":null})"), before);
  const Json after = ok("update_account_metadata", R"({"accountId":"peerB","displayName":"","avatarHash":"h2"})");
  // An empty string is a value, unlike null: it replaces the name.
  EXPECT_EQ(after["displayName"], "");
  EXPECT_EQ(after["avatarHash"], "h2");
  EXPECT_EQ(after["bio"], "bio");
  EXPECT_EQ(code_of("update_account_metadata", R"({"accountId":"nobody","displayName":"x"})"), "NOT_FOUND");
}

TEST_F(AccountsCommandsTest, remove_clears_the_active_account_and_keeps_files_without_delete) {
  std::filesystem::create_directories(dir_.path() / "profile-other");
  EXPECT_EQ(ok("remove_account", R"({"accountId":"peerB","deleteData":false})"), Json(nullptr));
  // No other account takes over when the active one is removed, although peerA is still in the
  // list.
  EXPECT_EQ(ok("get_active_account"), Json(nullptr));
  EXPECT_EQ(ok("list_accounts").size(), 1u);
  EXPECT_EQ(code_of("remove_account", R"({"accountId":"peerB","deleteData":false})"), "NOT_FOUND");
  // Its data folder is the one in use: refused, nothing changes.
  EXPECT_EQ(code_of("remove_account", R"({"accountId":"peerA","deleteData":true})"), "VALIDATION_ERROR");
  EXPECT_EQ(ok("list_accounts").size(), 1u);
  // No account in this test names this folder, so neither removal may touch it.
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "profile-other"));
}

// The photo comes from the account's own profile folder, whichever profile
// runs; anything but a stored picture answers null.
TEST_F(AccountsCommandsTest, account_photo_is_read_from_its_profile_and_only_when_a_picture) {
  // The length is given because the header contains zero bytes, at which a plain literal would
  // end. The 16 bytes are the 8-byte PNG signature, a 4-byte chunk length and the name IHDR.
  const std::string png("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);
  const std::string png_hash = crypto::sha256_hex(png);
  // Has the length of a SHA-256 in hex but is not computed from the content stored under it.
  const std::string text_hash(64, 'b');
  auto put = [&](const std::string& profile, const std::string& hash, const std::string& ext, const std::string& bytes) {
    // Stored media sit in a subfolder named after the first two characters of the hash.
    const auto folder = dir_.path() / profile / "media" / hash.substr(0, 2);
    std::filesystem::create_directories(folder);
    // The stream is a temporary, so it is closed and flushed at the end of this statement, before
    // a command reads the file.
    std::ofstream(folder / (hash + "." + ext), std::ios::binary) << bytes;
  };
  put("profile-other", png_hash, "png", png);
  put("profile-other", text_hash, "bin", "not a picture");
  // The last argument names the profile folder. peerC has a real picture there and peerD a file
  // that is none; peerE's folder does not exist, and peerF's path would lead out of the data
  // folder even though its hash is that of a real picture.
  ASSERT_TRUE(accounts_->register_account("peerC", "Cleo", std::nullopt, png_hash, "profile-other"));
  ASSERT_TRUE(accounts_->register_account("peerD", "Dan", std::nullopt, text_hash, "profile-other"));
  ASSERT_TRUE(accounts_->register_account("peerE", "Eve", std::nullopt, png_hash, "profile-missing"));
  ASSERT_TRUE(accounts_->register_account("peerF", "Fay", std::nullopt, png_hash, "../outside"));

  // The picture comes back as a data URL with its media type, not as a path.
  EXPECT_EQ(ok("get_account_photo", R"({"accountId":"peerC"})"), Json("data:image/png;base64," + crypto::base64_encode(std::vector<std::uint8_t>(png.begin(), png.end()))));
  // peerA has no avatar hash and peerB's "hash" names no stored file. An unknown account also gets
  // null here, not NOT_FOUND.
  for (const char* id : {"peerA", "peerB", "peerD", "peerE", "peerF", "nobody"}) {
    SCOPED_TRACE(id);
    // Doubled braces are how fmt writes literal ones; only the inner {} takes the id.
    EXPECT_EQ(ok("get_account_photo", fmt::format(R"({{"accountId":"{}"}})", id)), Json(nullptr));
  }
}

TEST_F(AccountsCommandsTest, arguments_are_read_by_key_and_type) {
  struct Case {
    const char* command;
    const char* args;
    const char* rejection;
  };
  // Keys must match exactly, so account_id counts as a missing accountId. In the remove_account
  // cases accountId is good, and the refusal names the argument that is at fault.
  const Case cases[] = {
      {"get_account", R"({})", "invalid args `accountId` for command `get_account`: command get_account missing "
                               "required key accountId"},
      {"get_account", R"({"accountId":7})",
       "invalid args `accountId` for command `get_account`: invalid type: integer `7`, expected a string"},
      {"set_active_account", R"({"account_id":"peerA"})",
       "invalid args `accountId` for command `set_active_account`: command set_active_account missing required "
       "key accountId"},
      {"remove_account", R"({"accountId":"peerA"})",
       "invalid args `deleteData` for command `remove_account`: command remove_account missing required key "
       "deleteData"},
      {"remove_account", R"({"accountId":"peerA","deleteData":"yes"})",
       "invalid args `deleteData` for command `remove_account`: invalid type: string \"yes\", expected a boolean"},
      {"update_account_metadata", R"({"accountId":"peerA","bio":1})",
       "invalid args `bio` for command `update_account_metadata`: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto r = call(c.command, c.args);
    EXPECT_FALSE(r.ok);
    // These refusals are plain strings, not objects with a code, message and details.
    EXPECT_EQ(r.value, Json(c.rejection));
  }
  // Both accounts are still there, so a remove_account call refused for its deleteData has removed
  // nothing.
  EXPECT_EQ(ok("list_accounts").size(), 2u);
}

}  // namespace
}  // namespace ostrel::commands

/*
 * Checks the accounts registry as text and the order in which accounts are listed. A registry is
 * written and compared with the exact expected text, then parsed again to show that nothing was
 * lost. Hand-written texts show which deviations the parser accepts and which message a refusal
 * carries. The account helper supplies records to the writing and ordering tests, deriving the
 * name and data path from the id.
 */
#include "src/records/accounts_registry.h"

#include <gtest/gtest.h>

namespace ostrel::records {
namespace {

AccountInfo account(std::string id, std::optional<std::int64_t> accessed, std::int64_t created) {
  // The aggregate takes created before accessed, the reverse of this function's parameters; the id
  // also serves as the peer id.
  return AccountInfo{id, "Name " + id, std::nullopt, std::nullopt, id, created, accessed, "profile-" + id};
}

TEST(AccountsRegistryFile, empty_registry_is_four_lines) {
  EXPECT_EQ(registry_file_text({}), "{\n  \"accounts\": {},\n  \"activeAccountId\": null\n}");
}

TEST(AccountsRegistryFile, one_account_is_written_byte_for_byte_and_reads_back) {
  AccountsRegistry reg;
  auto a = account("p1", std::nullopt, -5);
  // The newline, the quotes and the control byte must come out escaped, while the slash stays as
  // it is.
  a.bio = "line\n\"quoted\" \x01/";
  reg.accounts["p1"] = a;
  reg.active_account_id = "p1";
  const std::string text = registry_file_text(reg);
  EXPECT_EQ(text,
            "{\n"
            "  \"accounts\": {\n"
            "    \"p1\": {\n"
            "      \"id\": \"p1\",\n"
            "      \"displayName\": \"Name p1\",\n"
            "      \"avatarHash\": null,\n"
            "      \"bio\": \"line\\n\\\"quoted\\\" \\u0001/\",\n"
            "      \"peerId\": \"p1\",\n"
            "      \"createdAt\": -5,\n"
            "      \"lastAccessedAt\": null,\n"
            "      \"dataPath\": \"profile-p1\"\n"
            "    }\n"
            "  },\n"
            "  \"activeAccountId\": \"p1\"\n"
            "}");
  auto back = parse_registry(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, reg);
}

TEST(AccountsRegistryFile, compact_form_keeps_every_key) {
  EXPECT_EQ(account_compact_json(account("a", std::nullopt, 1)),
            R"({"id":"a","displayName":"Name a","avatarHash":null,"bio":null,"peerId":"a","createdAt":1,)"
            R"("lastAccessedAt":null,"dataPath":"profile-a"})");
  EXPECT_EQ(accounts_compact_json({}), "[]");
}

TEST(AccountsRegistryFile, reading_is_lenient_where_it_may_be) {
  // Unknown keys are skipped at both levels, absent optional fields read as empty, the later of
  // two entries for "a" wins, and "b" is given as an array in field order.
  const char* text = R"({"extra":[1,{"x":null}],"accounts":{
    "a":{"id":"a","displayName":"A","peerId":"a","createdAt":1,"dataPath":"default","more":true},
    "a":{"id":"a","displayName":"later","peerId":"a","createdAt":2,"dataPath":"default"},
    "b":["b","B",null,null,"b",3,null,"profile-b"]}})";
  auto reg = parse_registry(text);
  ASSERT_TRUE(reg) << reg.error().text();
  EXPECT_FALSE(reg->active_account_id);
  ASSERT_EQ(reg->accounts.size(), 2u);
  EXPECT_EQ(reg->accounts.at("a").display_name, "later");
  EXPECT_EQ(reg->accounts.at("b").created_at, 3);
}

TEST(AccountsRegistryFile, refuses_with_the_reader_messages) {
  // Lacks createdAt, so each case that uses it can append its own faulty value or repeat the key.
  const std::string acct = R"("id":"a","displayName":"A","peerId":"a","dataPath":"d")";
  struct Case {
    std::string text;
    std::string message;  // without the position
  } cases[] = {
      {R"({"activeAccountId":null})", "missing field `accounts`"},
      {R"({"accounts":{"a":{"displayName":"A","createdAt":1}}})", "missing field `id`"},
      {R"({"accounts":{"a":{)" + acct + R"(,"createdAt":1,"createdAt":2}}})", "duplicate field `createdAt`"},
      {R"({"accounts":{"a":{)" + acct + R"(,"createdAt":1.5}}})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"accounts":{"a":{)" + acct + R"(,"createdAt":"1"}}})", "invalid type: string \"1\", expected i64"},
      {R"({"accounts":{"a":{)" + acct + R"(,"createdAt":18446744073709551615}}})",
       "invalid value: integer `18446744073709551615`, expected i64"},
      {R"({"accounts":{"a":{)" + acct + R"(,"createdAt":null}}})", "invalid type: null, expected i64"},
      {R"({"accounts":[]})", "invalid type: sequence, expected a map"},
      {R"({"accounts":{"a":5}})", "invalid type: integer `5`, expected struct AccountInfo"},
      {R"({"accounts":{"a":["a","A"]}})", "invalid length 2, expected struct AccountInfo with 8 elements"},
      {R"({"accounts":{}} x)", "trailing characters"},
      {R"([{}])", "invalid length 1, expected struct AccountsRegistry with 2 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_registry(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    // text() adds the position after the message, which is why the table can leave it out.
    EXPECT_TRUE(r.error().text().starts_with(c.message + " at line "));
  }
}

TEST(AccountOrder, accessed_first_then_newest_then_id) {
  // Expected order: a and b share access time 200 and fall back to the id, A follows with 100, and
  // the two never accessed come last, D (created 60) before C (50).
  std::vector<AccountInfo> list{account("A", 100, 0), account("b", 200, 0), account("a", 200, 9),
                                account("C", std::nullopt, 50), account("D", std::nullopt, 60)};
  list[0].id = "A";
  sort_accounts(list);
  std::vector<std::string> ids;
  for (const auto& a : list) ids.push_back(a.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "A", "D", "C"}));
  // With equal access times the creation time is ignored, so 5 against 6 still compares equal.
  EXPECT_EQ(compare_accounts(account("x", 1, 5), account("x", 1, 6)), std::strong_ordering::equal);
  // An id that is a prefix of another sorts before it.
  EXPECT_EQ(compare_accounts(account("ab", std::nullopt, 1), account("abc", std::nullopt, 1)),
            std::strong_ordering::less);
}

}  // namespace
}  // namespace ostrel::records

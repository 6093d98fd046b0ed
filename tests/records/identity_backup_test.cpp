// The identity backup file: its keys in order, and what a reader refuses.
#include "src/records/identity_backup.h"

#include <gtest/gtest.h>

namespace ostrel::records {
namespace {

using nlohmann::json;

// The two spaces in the name are deliberate: they must come back from the file unchanged.
IdentityBackup sample_backup() { return IdentityBackup{"12D3KooWpeer", "River  Stone", std::nullopt, {1, 2, 3, 4}}; }

TEST(IdentityBackup, file_keys_come_in_order_with_the_export_moment) {
  const auto j = identity_backup_to_json(sample_backup(), 1741183629123);
  std::vector<std::string> keys;
  // The items come in the order they were inserted, so the writer's JSON type must keep it; plain
  // nlohmann::json sorts its keys and would fail here.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "type", "peerId", "displayName", "bio", "createdAt",
                                            "encryptedKeys", "note"}));
  // The moment is given in milliseconds, so the trailing 123 becomes the fraction, and the time is
  // in UTC.
  EXPECT_EQ(j["createdAt"], "2025-03-05T14:07:09.123Z");
  EXPECT_EQ(j["bio"], nullptr);
  EXPECT_EQ(j["encryptedKeys"], "AQIDBA==");
  EXPECT_EQ(j["note"], "Keep this file safe. You'll need your passphrase to restore it.");
  // Parsing into the sorting type reorders the keys, which shows that the reader does not depend
  // on their order.
  auto back = read_identity_backup(json::parse(j.dump(2)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->encrypted_keys, sample_backup().encrypted_keys);
  EXPECT_EQ(back->display_name, "River  Stone");
}

TEST(IdentityBackup, malformed_files_are_invalid_format) {
  const json good = json::parse(identity_backup_to_json(sample_backup(), 0).dump());
  // Copies the good file and changes one key, so each case has a single fault. A discarded value
  // means erase the key; null could not serve, as it is a valid value for bio.
  auto with = [&](const char* key, json value) {
    json j = good;
    if (value.is_discarded()) {
      j.erase(key);
    } else {
      j[key] = std::move(value);
    }
    return j;
  };
  const json removed = json::value_t::discarded;
  // The last case is four characters, one Base64 group, over the limit.
  const std::pair<const char*, json> cases[] = {
      {"not an object", json::array()},
      {"other type", with("type", "something-else")},
      {"no type", with("type", removed)},
      {"version 2", with("version", 2)},
      {"peer id a number", with("peerId", 5)},
      {"no display name", with("displayName", removed)},
      {"bio a number", with("bio", 1)},
      {"keys not base64", with("encryptedKeys", "%%%")},
      {"keys empty", with("encryptedKeys", "")},
      {"keys too long", with("encryptedKeys", std::string(kMaxBackupBlobText + 4, 'A'))},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    auto r = read_identity_backup(value);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Validation);
    EXPECT_TRUE(r.error().text().starts_with("Invalid backup file format")) << r.error().text();
  }
}

}  // namespace
}  // namespace ostrel::records

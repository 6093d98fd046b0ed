// A profile with an unlocked identity and helpers to store what peers would
// have sent: contacts and their posts.
#pragma once

#include <memory>
#include <string>

#include "src/crypto/ed25519.h"
#include "src/db/repositories/contacts_repo.h"
#include "src/db/repositories/posts_repo.h"
#include "src/services/identity_service.h"
#include "tests/db/db_test_util.h"

namespace ostrel::services::test {

inline records::CreateIdentityRequest identity_request(std::string name = "Alice") {
  records::CreateIdentityRequest r;
  r.display_name = std::move(name);
  r.passphrase = "correct horse battery staple";
  return r;
}

// Stores a contact with made-up keys; blocked when asked.
inline void add_contact(db::Database& db, const std::string& peer_id, const std::string& name, bool blocked = false) {
  const db::Bytes key(32, 7);
  ASSERT_TRUE(db::insert_contact(db, peer_id, key, key, name, std::nullopt, std::nullopt));
  if (blocked) {
    ASSERT_TRUE(db::block_contact_row(db, peer_id));
  }
}

// Stores a post of another author as received (is_local 0).
inline void add_remote_post(db::Database& db, const std::string& post_id, const std::string& author,
                            std::int64_t created_at, db::PostVisibility visibility = db::PostVisibility::Contacts) {
  db::NewPost p{post_id, author, "text", "from " + author, visibility, 1, created_at, db::Bytes(64, 1)};
  ASSERT_TRUE(db::insert_post_copy(db, p));
}

inline std::int64_t count_rows(db::Database& db, const std::string& table) {
  return db::test::query_int(db, "SELECT COUNT(*) FROM " + table);
}

}  // namespace ostrel::services::test

// Two or more installations in one process, each with its own in-memory
// store and unlocked identity, made contacts of each other with the grants
// a test asks for. Messages travel by handing records from one to another.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/db/repositories/contacts_repo.h"
#include "src/db/repositories/permissions_repo.h"
#include "src/services/calling_service.h"
#include "src/services/contacts_service.h"
#include "src/services/identity_service.h"
#include "src/services/messaging_service.h"
#include "src/services/permissions_service.h"
#include "tests/db/db_test_util.h"

namespace ostrel::services::test {

struct Party {
  std::shared_ptr<db::Database> db;
  std::shared_ptr<IdentityService> identity;
  std::shared_ptr<MessagingService> messaging;
  std::shared_ptr<CallingService> calling;
  std::string peer_id;
  db::Bytes public_key;
  db::Bytes x25519_public;
};

inline Party make_party(const std::string& name) {
  Party p;
  p.db = db::test::open_memory_db();
  p.identity = std::make_shared<IdentityService>(p.db);
  records::CreateIdentityRequest request;
  request.display_name = name;
  request.passphrase = "correct horse";
  auto info = p.identity->create_identity(request);
  EXPECT_TRUE(info) << (info ? "" : info.error().display());
  p.peer_id = info->peer_id;
  auto keys = p.identity->get_keys().value();
  p.public_key.assign(keys.public_key().begin(), keys.public_key().end());
  auto x = keys.x25519_public();
  p.x25519_public.assign(x.begin(), x.end());
  auto contacts = std::make_shared<ContactsService>(p.db, p.identity);
  auto permissions = std::make_shared<PermissionsService>(p.db, p.identity);
  p.messaging = std::make_shared<MessagingService>(p.db, p.identity, contacts);
  p.calling = std::make_shared<CallingService>(p.db, p.identity, contacts, permissions);
  return p;
}

// `owner` stores `other` as a contact.
inline void add_contact(Party& owner, const Party& other) {
  ASSERT_TRUE(db::insert_contact(*owner.db, other.peer_id, other.public_key, other.x25519_public, "peer",
                                 std::nullopt, std::nullopt));
}

// `owner` grants `other` a capability.
inline void grant(Party& owner, const Party& other, const std::string& capability) {
  static int n = 0;
  db::NewPermissionGrant g{"grant-" + std::to_string(++n), owner.peer_id, other.peer_id, capability, 1, std::nullopt,
                           {1}, {2}};
  ASSERT_TRUE(db::upsert_permission_grant(*owner.db, g));
}

// Contacts both ways, with chat granted both ways.
inline void befriend(Party& a, Party& b) {
  add_contact(a, b);
  add_contact(b, a);
  grant(a, b, "chat");
  grant(b, a, "chat");
}

}  // namespace ostrel::services::test

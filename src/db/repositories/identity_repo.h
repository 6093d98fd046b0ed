// The single row of the local identity (table local_identity, id always 1).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/db/connection.h"

namespace ostrel::db {

struct LocalIdentityRecord {
  std::string peer_id;
  Bytes public_key;             // Ed25519, 32 bytes
  Bytes x25519_public;          // 32 bytes
  Bytes private_key_encrypted;  // the secret keys under the passphrase
  std::string display_name;
  std::optional<std::string> avatar_hash;
  std::optional<std::string> bio;
  std::optional<std::string> passphrase_hint;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  friend bool operator==(const LocalIdentityRecord&, const LocalIdentityRecord&) = default;
};

// The identity row, or nothing when none was created.
DbResult<std::optional<LocalIdentityRecord>> get_local_identity(Database& db);
// The identity row's peer id alone, on a connection the caller holds.
DbResult<std::optional<std::string>> get_local_peer_id_on(Connection& conn);
DbResult<bool> has_local_identity(Database& db);
// Inserts the row with id 1; fails with a constraint error when it exists.
DbResult<void> insert_local_identity(Database& db, const LocalIdentityRecord& record);
// The setters succeed (changing nothing) when there is no identity row.
DbResult<void> set_local_display_name(Database& db, std::string_view display_name, std::int64_t updated_at);
DbResult<void> set_local_bio(Database& db, const std::optional<std::string>& bio, std::int64_t updated_at);
DbResult<void> set_local_avatar_hash(Database& db, const std::optional<std::string>& hash, std::int64_t updated_at);
DbResult<void> set_local_passphrase_hint(Database& db, const std::optional<std::string>& hint, std::int64_t updated_at);

// Replaces the key blob in one transaction, only while the stored blob is
// still `expected` (a change that raced another stores nothing); false when
// it is not. A crash before the commit leaves the old blob in place.
// `before_commit` (tests) runs inside the transaction after the update.
DbResult<bool> replace_local_private_key(Database& db, const Bytes& expected, const Bytes& replacement,
                                         std::int64_t updated_at, const std::function<void()>& before_commit = {});

}  // namespace ostrel::db

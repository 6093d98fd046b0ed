// Contacts: peers whose keys the user accepted (table contacts).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/db/connection.h"

namespace ostrel::db {

struct ContactRecord {
  std::int64_t id = 0;
  std::string peer_id;
  Bytes public_key;     // Ed25519
  Bytes x25519_public;  // X25519
  std::string display_name;
  std::optional<std::string> avatar_hash;
  std::optional<std::string> bio;
  bool is_blocked = false;
  std::int32_t trust_level = 0;
  std::optional<std::int64_t> last_seen_at;
  std::int64_t added_at = 0;
  std::int64_t updated_at = 0;

  friend bool operator==(const ContactRecord&, const ContactRecord&) = default;
};

// Inserts with added_at = updated_at = now; returns the row id. A known peer id
// fails with the unique-constraint error.
DbResult<std::int64_t> insert_contact(Database& db, std::string_view peer_id, const Bytes& public_key,
                                      const Bytes& x25519_public, std::string_view display_name,
                                      const std::optional<std::string>& avatar_hash,
                                      const std::optional<std::string>& bio);
DbResult<bool> contact_exists(Database& db, std::string_view peer_id);
// False for a contact that is not blocked and for a peer that is no contact.
DbResult<bool> get_contact_blocked_flag(Database& db, std::string_view peer_id);
DbResult<std::optional<ContactRecord>> get_contact_by_peer_id(Database& db, std::string_view peer_id);
DbResult<std::optional<ContactRecord>> get_contact_by_peer_id_on(Connection& conn, std::string_view peer_id);
// Ordered by display name in byte order.
DbResult<std::vector<ContactRecord>> list_contacts(Database& db);
DbResult<std::vector<ContactRecord>> list_unblocked_contacts(Database& db);
// The following answer whether a row with the peer id changed; each stamps updated_at = now.
DbResult<bool> update_contact_profile(Database& db, std::string_view peer_id, std::string_view display_name,
                                      const std::optional<std::string>& avatar_hash,
                                      const std::optional<std::string>& bio);
DbResult<bool> block_contact_row(Database& db, std::string_view peer_id);
DbResult<bool> unblock_contact_row(Database& db, std::string_view peer_id);
// Deletes only the contacts row; grants, messages and posts stay.
DbResult<bool> delete_contact_row(Database& db, std::string_view peer_id);

}  // namespace ostrel::db

// The contact list: the peers whose identities the local user accepted, with
// their Ed25519 key (to verify their signatures), their X25519 key (for
// conversation keys), their profile texts and a block flag.
//
// The service keeps no state but decoded contact keys (by their bytes, so a
// changed key is never served stale); each operation is one or a few
// repository calls, each taking the store's lock on its own. The block flag
// only matters to get_active_contacts and is_blocked: every other lookup,
// the key lookups included, finds a blocked contact like any other.
//
// Thread safety: every member may be called from any thread; add_contact
// runs one at a time, so two adds of one new peer never race on the insert.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/app/app_error.h"
#include "src/crypto/ed25519.h"
#include "src/db/repositories/contacts_repo.h"
#include "src/services/identity_service.h"

namespace ostrel::services {

class ContactsService {
 public:
  ContactsService(std::shared_ptr<db::Database> db, std::shared_ptr<IdentityService> identity);
  ContactsService(const ContactsService&) = delete;
  ContactsService& operator=(const ContactsService&) = delete;

  // Adds the peer, or refreshes an existing contact's display name, avatar
  // hash and bio (absent values clear them; its keys, block flag and row id
  // stay). Returns the contact's row id. Before anything is written:
  //   Database (the local identity read); Validation "Cannot add self as
  //   contact"; Validation when either key is not 32 bytes, when the peer id
  //   is not the one of the Ed25519 key, or when the X25519 key is of small
  //   order (it would give an all-zero conversation secret).
  // Store failures are DatabaseString; NotFound "Contact not found" when a
  // refreshed row cannot be read back.
  Result<std::int64_t> add_contact(std::string_view peer_id, const db::Bytes& public_key,
                                   const db::Bytes& x25519_public, std::string_view display_name,
                                   const std::optional<std::string>& avatar_hash,
                                   const std::optional<std::string>& bio);

  Result<std::optional<db::ContactRecord>> get_contact(std::string_view peer_id);
  // Ordered by display name in byte order (upper case before lower case).
  Result<std::vector<db::ContactRecord>> get_contacts();
  // The same without blocked contacts.
  Result<std::vector<db::ContactRecord>> get_active_contacts();
  // True for any contact row, blocked or not.
  Result<bool> is_contact(std::string_view peer_id);
  // The stored flag; false for a peer that is no contact.
  Result<bool> is_blocked(std::string_view peer_id);
  // Each answers whether a contact row matched; a peer that is no contact is
  // not an error. remove_contact deletes the contacts row only: grants,
  // messages and posts of the peer stay.
  Result<bool> block_contact(std::string_view peer_id);
  Result<bool> unblock_contact(std::string_view peer_id);
  Result<bool> remove_contact(std::string_view peer_id);

  // The stored keys; none for a peer that is no contact.
  Result<std::optional<db::Bytes>> get_contact_public_key(std::string_view peer_id);
  Result<std::optional<db::Bytes>> get_contact_x25519_key(std::string_view peer_id);

  // The Ed25519 key that verifies an unblocked contact's signatures:
  // NotFound `not_contact` for a peer that is no contact or is blocked, else
  // as verifying_key.
  Result<crypto::Ed25519VerifyingKey> contact_verifying_key(std::string_view peer_id, std::string_view not_contact);
  // A stored contact key, decoded: Crypto "Invalid public key length" or
  // "Invalid public key: <cause>". Decoded keys are kept for later calls.
  Result<crypto::Ed25519VerifyingKey> verifying_key(const db::Bytes& public_key);

 private:
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<IdentityService> identity_;
  std::mutex add_mutex_;
  std::mutex keys_mutex_;
  std::map<crypto::Ed25519PublicKey, crypto::Ed25519VerifyingKey> decoded_keys_;
};

// Checks that a peer's keys can stand in a contact row: both 32 bytes, the
// peer id derived from the Ed25519 key, the X25519 key not of small order.
// Validation with a short reason otherwise.
Result<void> check_contact_keys(std::string_view peer_id, const db::Bytes& public_key, const db::Bytes& x25519_public);

// ContactInfo, the record the page sees: id, peerId, displayName,
// avatarHash, bio, isBlocked, trustLevel, lastSeenAt, addedAt in this order,
// null for absent values; never key material or the update time.
nlohmann::ordered_json contact_info_json(const db::ContactRecord& contact);

}  // namespace ostrel::services

/*
 * Stores and looks up peers through the contacts repository and turns a stored Ed25519 key into
 * one that can verify signatures. add_contact writes keys only after check_contact_keys has tied
 * them to the peer id, and a later refresh leaves them alone. Most lookups and flag changes are
 * one repository call passed through store_result, so that a failure comes back as the service's
 * own store error. Signature checks go through contact_verifying_key, which refuses blocked peers
 * and then relies on verifying_key and its shared map of decoded keys. Adding and decoding use
 * separate mutexes, so neither holds up the other.
 */
#include "src/services/contacts_service.h"

#include <algorithm>

#include <fmt/format.h>

#include "src/crypto/x25519.h"
#include "src/db/repositories/identity_repo.h"
#include "src/services/crypto_service.h"
#include "src/services/store_errors.h"

namespace ostrel::services {
namespace {

// Most decoded keys kept; the set starts afresh when full.
constexpr std::size_t kMaxDecodedKeys = 1024;

}  // namespace

ContactsService::ContactsService(std::shared_ptr<db::Database> db, std::shared_ptr<IdentityService> identity)
    : db_(std::move(db)), identity_(std::move(identity)) {}

// Sizes are tested first because the 32-byte views further down are built from a raw pointer, and
// a shorter vector would be read past its end. The peer id is then derived again from the Ed25519
// key and compared, so a contact cannot be listed under an id that its key does not yield.
Result<void> check_contact_keys(std::string_view peer_id, const db::Bytes& public_key,
                                const db::Bytes& x25519_public) {
  if (public_key.size() != 32) {
    return AppError::validation(fmt::format("Invalid public key length (expected 32, got {})", public_key.size()));
  }
  if (x25519_public.size() != 32) {
    return AppError::validation(
        fmt::format("Invalid x25519 key length (expected 32, got {})", x25519_public.size()));
  }
  auto derived = peer_id_from_public_key(Key32(public_key.data(), 32));
  if (!derived) return AppError::validation("Invalid public key: " + derived.error().text());
  if (*derived != peer_id) return AppError::validation("Public key does not match peer ID " + std::string(peer_id));
  if (crypto::x25519_is_low_order(std::span<const std::uint8_t, 32>(x25519_public.data(), 32))) {
    return AppError::validation("Invalid x25519 key: low-order point");
  }
  return {};
}

Result<std::int64_t> ContactsService::add_contact(std::string_view peer_id, const db::Bytes& public_key,
                                                  const db::Bytes& x25519_public, std::string_view display_name,
                                                  const std::optional<std::string>& avatar_hash,
                                                  const std::optional<std::string>& bio) {
  // The identity read keeps the store's own error (Database).
  auto local = db::get_local_identity(*db_);
  if (!local) return local.error();
  // Without a local identity *local is empty; this test is then skipped and the add goes on.
  if (*local && (*local)->peer_id == peer_id) return AppError::validation("Cannot add self as contact");
  if (auto keys = check_contact_keys(peer_id, public_key, x25519_public); !keys) return keys.error();

  // Held until return, so that the existence test and the insert resting on it are one step among
  // concurrent adds. Removal does not take this mutex: a contact removed between the update and
  // the read-back below ends in NotFound.
  std::lock_guard lock(add_mutex_);
  auto exists = store_result(db::contact_exists(*db_, peer_id));
  if (!exists) return exists.error();
  if (!*exists) {
    return store_result(db::insert_contact(*db_, peer_id, public_key, x25519_public, display_name, avatar_hash, bio));
  }
  // A known peer: only the profile texts change; its keys stay as first accepted.
  if (auto updated = store_result(db::update_contact_profile(*db_, peer_id, display_name, avatar_hash, bio));
      !updated) {
    return updated.error();
  }
  auto row = store_result(db::get_contact_by_peer_id(*db_, peer_id));
  if (!row) return row.error();
  if (!*row) return AppError::not_found("Contact not found");
  return (*row)->id;
}

Result<std::optional<db::ContactRecord>> ContactsService::get_contact(std::string_view peer_id) {
  return store_result(db::get_contact_by_peer_id(*db_, peer_id));
}

Result<std::vector<db::ContactRecord>> ContactsService::get_contacts() { return store_result(db::list_contacts(*db_)); }

Result<std::vector<db::ContactRecord>> ContactsService::get_active_contacts() {
  return store_result(db::list_unblocked_contacts(*db_));
}

Result<bool> ContactsService::is_contact(std::string_view peer_id) {
  return store_result(db::contact_exists(*db_, peer_id));
}

Result<bool> ContactsService::is_blocked(std::string_view peer_id) {
  return store_result(db::get_contact_blocked_flag(*db_, peer_id));
}

Result<bool> ContactsService::block_contact(std::string_view peer_id) {
  return store_result(db::block_contact_row(*db_, peer_id));
}

Result<bool> ContactsService::unblock_contact(std::string_view peer_id) {
  return store_result(db::unblock_contact_row(*db_, peer_id));
}

Result<bool> ContactsService::remove_contact(std::string_view peer_id) {
  return store_result(db::delete_contact_row(*db_, peer_id));
}

Result<std::optional<db::Bytes>> ContactsService::get_contact_public_key(std::string_view peer_id) {
  auto row = get_contact(peer_id);
  if (!row) return row.error();
  if (!*row) return std::optional<db::Bytes>();
  return std::optional<db::Bytes>(std::move((*row)->public_key));
}

Result<std::optional<db::Bytes>> ContactsService::get_contact_x25519_key(std::string_view peer_id) {
  auto row = get_contact(peer_id);
  if (!row) return row.error();
  if (!*row) return std::optional<db::Bytes>();
  return std::optional<db::Bytes>(std::move((*row)->x25519_public));
}

nlohmann::ordered_json contact_info_json(const db::ContactRecord& c) {
  auto nullable = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // output.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = c.id;
  j["peerId"] = c.peer_id;
  j["displayName"] = c.display_name;
  j["avatarHash"] = nullable(c.avatar_hash);
  j["bio"] = nullable(c.bio);
  j["isBlocked"] = c.is_blocked;
  j["trustLevel"] = c.trust_level;
  j["lastSeenAt"] = nullable(c.last_seen_at);
  j["addedAt"] = c.added_at;
  return j;
}

// The row is read again on each call, so a block or a removal takes effect at the next call even
// while the decoded key is still in the map.
Result<crypto::Ed25519VerifyingKey> ContactsService::contact_verifying_key(std::string_view peer_id,
                                                                          std::string_view not_contact) {
  auto contact = get_contact(peer_id);
  if (!contact) return contact.error();
  // A blocked contact is refused like a stranger.
  if (!*contact || (*contact)->is_blocked) return AppError::not_found(std::string(not_contact));
  return verifying_key((*contact)->public_key);
}

// The mutex covers the map but not the decoding, so a slow decode does not hold up other lookups.
// Two threads may therefore decode the same new key; insert_or_assign then stores an equal value
// twice, which does no harm. Keys that fail to decode are not remembered.
Result<crypto::Ed25519VerifyingKey> ContactsService::verifying_key(const db::Bytes& public_key) {
  if (public_key.size() != crypto::kEd25519PublicKeySize) return AppError::crypto("Invalid public key length");
  crypto::Ed25519PublicKey bytes{};
  std::copy(public_key.begin(), public_key.end(), bytes.begin());
  {
    std::lock_guard lock(keys_mutex_);
    if (auto it = decoded_keys_.find(bytes); it != decoded_keys_.end()) return it->second;
  }
  auto key = crypto::Ed25519VerifyingKey::from_bytes(public_key);
  if (!key) return AppError::crypto("Invalid public key: " + key.error().message);
  std::lock_guard lock(keys_mutex_);
  // With 1024 keys held, the next new one empties the map and becomes its sole entry. A dropped
  // key costs one more decode when it is next needed.
  if (decoded_keys_.size() >= kMaxDecodedKeys) decoded_keys_.clear();
  decoded_keys_.insert_or_assign(bytes, *key);
  return std::move(*key);
}

}  // namespace ostrel::services

// Capability grants of the local identity: "chat", "wall_read" and "call".
//
// A grant is issued by the local identity to one subject peer, signed with
// the identity's Ed25519 key over its canonical CBOR signable, kept in the
// current-state table and appended to the event log. Grants stay on this
// device: nothing sends them to their subject, so every stored grant has the
// local identity as issuer.
//
// A grant is active while it is not revoked and its expiry is absent or
// later than the current second. Issuing a capability the subject already
// holds actively returns that grant, so one revocation ends the capability.
//
// Thread safety: every member may be called from any thread; grants are
// issued one at a time so that two callers never issue the same capability
// twice. The checks and lists need no unlocked identity.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/app/app_error.h"
#include "src/db/repositories/permissions_repo.h"
#include "src/services/identity_service.h"

namespace ostrel::services {

enum class Capability : std::uint8_t { Chat, WallRead, Call };

// "chat", "wall_read", "call".
std::string_view capability_text(Capability capability);
// Exact, case-sensitive; Validation "Invalid capability: {text}" otherwise.
Result<Capability> parse_capability(std::string_view text);

struct PermissionGrant {
  std::string grant_id;
  std::string issuer_peer_id;
  std::string subject_peer_id;
  std::string capability;
  std::optional<nlohmann::json> scope;  // always absent
  std::uint64_t lamport_clock = 0;
  std::int64_t issued_at = 0;
  std::optional<std::int64_t> expires_at;
  std::vector<std::uint8_t> signature;     // 64 bytes over payload_cbor
  std::vector<std::uint8_t> payload_cbor;  // the encoded PermissionGrantSignable
};

struct PermissionRevocation {
  std::string grant_id;
  std::string issuer_peer_id;
  std::uint64_t lamport_clock = 0;
  std::int64_t revoked_at = 0;
  std::vector<std::uint8_t> signature;
};

class PermissionsService {
 public:
  PermissionsService(std::shared_ptr<db::Database> db, std::shared_ptr<IdentityService> identity);
  PermissionsService(const PermissionsService&) = delete;
  PermissionsService& operator=(const PermissionsService&) = delete;

  // Issues a signed grant to `subject_peer_id`, or returns the subject's
  // active grant of that capability when it has one. An expiry, when given,
  // is that many seconds from now. Errors, all before anything is written:
  // Validation when the expiry is not in the future or out of range; the
  // identity read's Database error; IdentityNotFound "No identity";
  // IdentityLocked "Identity is locked". Store failures are DatabaseString.
  Result<PermissionGrant> grant_permission(std::string_view subject_peer_id, Capability capability,
                                           std::optional<std::int64_t> expires_in_seconds);

  // Revokes a grant of the local identity (again, when already revoked).
  // NotFound "Grant not found"; Unauthorized "Not the issuer of this grant";
  // the identity errors as above, before anything is written.
  Result<PermissionRevocation> revoke_permission(std::string_view grant_id);

  // Whether the local identity granted `peer_id` the capability (active).
  Result<bool> peer_has_capability(std::string_view peer_id, Capability capability);
  // Whether `issuer_peer_id` granted the local identity the capability; since
  // only local grants are stored, true only for the local identity itself.
  Result<bool> we_have_capability(std::string_view issuer_peer_id, Capability capability);

  // Active grants issued by / to the local identity, in no defined order.
  Result<std::vector<db::PermissionGrantRecord>> get_granted_permissions();
  Result<std::vector<db::PermissionGrantRecord>> get_received_permissions();
  // Distinct subjects of the local identity's active "chat" grants.
  Result<std::vector<std::string>> get_chat_peers();

 private:
  // The local identity's peer id: the store's error unchanged, or
  // IdentityNotFound "No identity".
  Result<std::string> local_peer_id();

  std::shared_ptr<db::Database> db_;
  std::shared_ptr<IdentityService> identity_;
  std::mutex grant_mutex_;
};

// GrantPermissionResult: grant_id, capability, subject_peer_id, issued_at,
// expires_at (null when absent), in this order.
nlohmann::ordered_json grant_result_json(const PermissionGrant& grant);
// PermissionGrantInfo: grant_id, issuer_peer_id, subject_peer_id, capability,
// issued_at, expires_at, is_valid (not revoked and not expired at `now`).
nlohmann::ordered_json grant_info_json(const db::PermissionGrantRecord& grant, std::int64_t now);

}  // namespace ostrel::services

/*
 * Issues and revokes signed capability grants and answers which grants are in force. Both writers
 * take the same path: resolve the local identity, check the request, get the keys, draw a Lamport
 * value, encode the record, sign those bytes, wipe the keys, then store the result and log an
 * event. The queries resolve the local peer id first and pass it to the store as issuer or
 * subject, depending on the direction asked about.
 */
#include "src/services/permissions_service.h"

#include <array>
#include <chrono>

#include "src/codec/cbor_reader.h"
#include "src/crypto/uuid.h"
#include "src/db/repositories/identity_repo.h"
#include "src/records/signed_record.h"
#include "src/services/store_errors.h"

namespace ostrel::services {
namespace {

// Must stay in the order of the Capability enumerators: capability_text indexes by enumerator
// value and parse_capability casts the index back. The same texts are signed, stored and used in
// lookups, so renaming one would leave grants already stored under the old text unmatched.
constexpr std::array<std::string_view, 3> kCapabilityTexts{"chat", "wall_read", "call"};

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The Lamport value a stored grant signed (it is kept only in its payload).
std::uint64_t signed_lamport_clock(const db::Bytes& payload_cbor) {
  // A payload that does not decode yields 0 rather than an error, so the grant can still be
  // returned.
  std::uint64_t lamport = 0;
  codec::CborField fields[] = {codec::cbor_field("lamport_clock", lamport)};
  if (!codec::decode_cbor_record(payload_cbor, fields)) return 0;
  return lamport;
}

// Takes the record by value to move its strings out. Designated initializers run in the order
// written, so the clock is read from payload_cbor before the last initializer moves those bytes
// away.
PermissionGrant grant_from_record(db::PermissionGrantRecord r) {
  return PermissionGrant{
      .grant_id = std::move(r.grant_id),
      .issuer_peer_id = std::move(r.issuer_peer_id),
      .subject_peer_id = std::move(r.subject_peer_id),
      .capability = std::move(r.capability),
      .scope = std::nullopt,
      .lamport_clock = signed_lamport_clock(r.payload_cbor),
      .issued_at = r.issued_at,
      .expires_at = r.expires_at,
      .signature = std::move(r.signature),
      .payload_cbor = std::move(r.payload_cbor),
  };
}

}  // namespace

std::string_view capability_text(Capability capability) {
  return kCapabilityTexts[static_cast<std::size_t>(capability)];
}

// Matching is exact and case-sensitive: "wall_read" is found at index 1 and becomes the enumerator
// of value 1, while "Chat" is refused.
Result<Capability> parse_capability(std::string_view text) {
  for (std::size_t i = 0; i < kCapabilityTexts.size(); ++i) {
    if (kCapabilityTexts[i] == text) return static_cast<Capability>(i);
  }
  return AppError::validation("Invalid capability: " + std::string(text));
}

PermissionsService::PermissionsService(std::shared_ptr<db::Database> db, std::shared_ptr<IdentityService> identity)
    : db_(std::move(db)), identity_(std::move(identity)) {}

// The outer result carries a store failure, the inner optional the absence of an identity; callers
// see both as errors.
Result<std::string> PermissionsService::local_peer_id() {
  auto local = db::get_local_identity(*db_);
  if (!local) return local.error();
  if (!*local) return AppError::identity_not_found("No identity");
  return std::move((*local)->peer_id);
}

// Idempotent per subject and capability: while an active grant exists it is returned as stored,
// and the requested expiry is checked but not applied to it.
Result<PermissionGrant> PermissionsService::grant_permission(std::string_view subject_peer_id, Capability capability,
                                                             std::optional<std::int64_t> expires_in_seconds) {
  // Read once, so the signed record, the row, the event and the expiry share one instant: issued
  // at 1000 for 3600 seconds gives an expiry of 4600.
  const std::int64_t issued_at = now_seconds();
  std::optional<std::int64_t> expires_at;
  if (expires_in_seconds) {
    if (*expires_in_seconds <= 0) return AppError::validation("Expiry must be in the future");
    std::int64_t sum = 0;
    // Signed overflow is undefined behaviour in C++, so the sum is tested as it is made; a
    // lifetime near the int64 maximum is refused here.
    if (__builtin_add_overflow(issued_at, *expires_in_seconds, &sum)) {
      return AppError::validation("Expiry is out of range");
    }
    expires_at = sum;
  }
  auto issuer = local_peer_id();
  if (!issuer) return issuer.error();
  const std::string_view capability_name = capability_text(capability);

  // Held until return, so that the lookup and the insert act as one step. Without it, two
  // simultaneous requests on this service could both find no active grant and each store one.
  std::lock_guard lock(grant_mutex_);
  auto held = store_result(db::find_active_grant(*db_, *issuer, subject_peer_id, capability_name));
  if (!held) return held.error();
  if (*held) return grant_from_record(std::move(**held));

  // The keys first: a locked identity changes nothing, not even the clock.
  auto keys = identity_->get_keys();
  if (!keys) return keys.error();
  // Drawn only when a new grant will be made, so repeated requests do not advance the clock. A
  // later failure does not hand the value back.
  auto lamport = store_result(db_->next_lamport_clock(*issuer));
  if (!lamport) return lamport.error();

  records::PermissionGrantSignable signable{
      .grant_id = crypto::uuid_v4(),
      .issuer_peer_id = *issuer,
      .subject_peer_id = std::string(subject_peer_id),
      .capability = std::string(capability_name),
      .scope = std::nullopt,
      .lamport_clock = static_cast<std::uint64_t>(*lamport),
      .issued_at = issued_at,
      .expires_at = expires_at,
  };
  // Encoded once: these exact bytes are signed, stored in both the row and the event, and
  // returned, so the signature can be checked against them without encoding again.
  auto payload = records::encode_signable(signable);
  if (!payload) return payload.error();
  std::vector<std::uint8_t> signature = records::sign_bytes(keys->signing_key(), *payload);
  // Signing is the last use of the keys; they are gone before the database work starts.
  keys->wipe();

  if (auto stored = store_result(db::upsert_permission_grant(
          *db_, db::NewPermissionGrant{signable.grant_id, *issuer, signable.subject_peer_id, signable.capability,
                                       issued_at, expires_at, *payload, signature}));
      !stored) {
    return stored.error();
  }
  // The event holds the Lamport value in its own field, which the grant row does not, and
  // entity_id ties it to the grant.
  if (auto event = store_result(db::insert_permission_event(
          *db_, db::NewPermissionEvent{.event_id = crypto::uuid_v4(),
                                       .event_type = "grant",
                                       .entity_id = signable.grant_id,
                                       .author_peer_id = *issuer,
                                       .issuer_peer_id = *issuer,
                                       .subject_peer_id = signable.subject_peer_id,
                                       .capability = signable.capability,
                                       .scope_json = std::nullopt,
                                       .lamport_clock = *lamport,
                                       .issued_at = issued_at,
                                       .expires_at = expires_at,
                                       .payload_cbor = *payload,
                                       .signature = signature}));
      !event) {
    return event.error();
  }
  // The strings are moved out only here, since both writes above still needed them.
  return PermissionGrant{
      .grant_id = std::move(signable.grant_id),
      .issuer_peer_id = std::move(signable.issuer_peer_id),
      .subject_peer_id = std::move(signable.subject_peer_id),
      .capability = std::move(signable.capability),
      .scope = std::nullopt,
      .lamport_clock = signable.lamport_clock,
      .issued_at = issued_at,
      .expires_at = expires_at,
      .signature = std::move(signature),
      .payload_cbor = std::move(*payload),
  };
}

// Signs a separate revocation record naming the grant; the grant's own payload and signature are
// not rewritten.
Result<PermissionRevocation> PermissionsService::revoke_permission(std::string_view grant_id) {
  auto issuer = local_peer_id();
  if (!issuer) return issuer.error();
  auto grant = store_result(db::get_permission_grant(*db_, grant_id));
  if (!grant) return grant.error();
  if (!*grant) return AppError::not_found("Grant not found");
  // The store also holds grants issued by others to the local identity, so finding the id is not
  // enough: only the issuer may revoke.
  if ((*grant)->issuer_peer_id != *issuer) return AppError::unauthorized("Not the issuer of this grant");

  auto keys = identity_->get_keys();
  if (!keys) return keys.error();
  auto lamport = store_result(db_->next_lamport_clock(*issuer));
  if (!lamport) return lamport.error();
  records::PermissionRevokeSignable signable{
      .grant_id = std::string(grant_id),
      .issuer_peer_id = *issuer,
      .lamport_clock = static_cast<std::uint64_t>(*lamport),
      .revoked_at = now_seconds(),
  };
  auto payload = records::encode_signable(signable);
  if (!payload) return payload.error();
  std::vector<std::uint8_t> signature = records::sign_bytes(keys->signing_key(), *payload);
  keys->wipe();

  // Uses the signed time rather than a fresh reading, so the row and the revocation record agree.
  if (auto set = store_result(db::set_grant_revoked(*db_, signable.revoked_at, grant_id)); !set) return set.error();
  // Subject and capability come from the stored grant because the signed revocation does not carry
  // them. The issue and expiry times stay empty, as they belong to the grant event.
  if (auto event = store_result(db::insert_permission_event(
          *db_, db::NewPermissionEvent{.event_id = crypto::uuid_v4(),
                                       .event_type = "revoke",
                                       .entity_id = signable.grant_id,
                                       .author_peer_id = *issuer,
                                       .issuer_peer_id = *issuer,
                                       .subject_peer_id = (*grant)->subject_peer_id,
                                       .capability = (*grant)->capability,
                                       .scope_json = std::nullopt,
                                       .lamport_clock = *lamport,
                                       .issued_at = std::nullopt,
                                       .expires_at = std::nullopt,
                                       .payload_cbor = *payload,
                                       .signature = signature}));
      !event) {
    return event.error();
  }
  return PermissionRevocation{
      .grant_id = std::move(signable.grant_id),
      .issuer_peer_id = std::move(signable.issuer_peer_id),
      .lamport_clock = signable.lamport_clock,
      .revoked_at = signable.revoked_at,
      .signature = std::move(signature),
  };
}

// Asks what the local identity has granted: local is the issuer and the peer the subject.
// we_have_capability swaps the two, and a grant in one direction says nothing about the other.
Result<bool> PermissionsService::peer_has_capability(std::string_view peer_id, Capability capability) {
  auto local = local_peer_id();
  if (!local) return local.error();
  return store_result(db::has_active_grant(*db_, *local, peer_id, capability_text(capability)));
}

Result<bool> PermissionsService::we_have_capability(std::string_view issuer_peer_id, Capability capability) {
  auto local = local_peer_id();
  if (!local) return local.error();
  return store_result(db::has_active_grant(*db_, issuer_peer_id, *local, capability_text(capability)));
}

Result<std::vector<db::PermissionGrantRecord>> PermissionsService::get_granted_permissions() {
  auto local = local_peer_id();
  if (!local) return local.error();
  return store_result(db::list_active_grants_by_issuer(*db_, *local));
}

Result<std::vector<db::PermissionGrantRecord>> PermissionsService::get_received_permissions() {
  auto local = local_peer_id();
  if (!local) return local.error();
  return store_result(db::list_active_grants_for_subject(*db_, *local));
}

Result<std::vector<std::string>> PermissionsService::get_chat_peers() {
  auto local = local_peer_id();
  if (!local) return local.error();
  return store_result(db::list_chat_peer_ids(*db_, *local));
}

nlohmann::ordered_json grant_result_json(const PermissionGrant& g) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["grant_id"] = g.grant_id;
  j["capability"] = g.capability;
  j["subject_peer_id"] = g.subject_peer_id;
  j["issued_at"] = g.issued_at;
  // The key is present even without an expiry, as null, so readers need not tell a missing field
  // from an unlimited grant.
  j["expires_at"] = g.expires_at ? nlohmann::ordered_json(*g.expires_at) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json grant_info_json(const db::PermissionGrantRecord& g, std::int64_t now) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["grant_id"] = g.grant_id;
  j["issuer_peer_id"] = g.issuer_peer_id;
  j["subject_peer_id"] = g.subject_peer_id;
  j["capability"] = g.capability;
  j["issued_at"] = g.issued_at;
  j["expires_at"] = g.expires_at ? nlohmann::ordered_json(*g.expires_at) : nlohmann::ordered_json(nullptr);
  // A revoked grant is invalid whatever its expiry. The expiry second itself still counts: with
  // expires_at 1000 the grant is valid at 1000 and not at 1001.
  j["is_valid"] = !g.revoked_at && (!g.expires_at || *g.expires_at >= now);
  return j;
}

}  // namespace ostrel::services

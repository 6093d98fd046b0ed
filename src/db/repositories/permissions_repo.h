// Capability grants: the signed event log (permission_events) and the current
// state of every grant (permissions_current). A grant is active at time now
// when it is not revoked and its expiry is absent or later than now; the reads
// that apply this rule take now from the system clock once the lock is held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/db/connection.h"

namespace ostrel::db {

struct NewPermissionEvent {
  std::string event_id;
  std::string event_type;  // "request", "grant" or "revoke"
  std::string entity_id;   // request id, or grant id for a grant or revocation
  std::string author_peer_id;
  std::optional<std::string> issuer_peer_id;
  std::string subject_peer_id;
  std::string capability;
  std::optional<std::string> scope_json;
  std::int64_t lamport_clock = 0;
  std::optional<std::int64_t> issued_at;
  std::optional<std::int64_t> expires_at;
  Bytes payload_cbor;
  Bytes signature;
};

struct NewPermissionGrant {
  std::string grant_id;
  std::string issuer_peer_id;
  std::string subject_peer_id;
  std::string capability;
  std::int64_t issued_at = 0;
  std::optional<std::int64_t> expires_at;
  Bytes payload_cbor;
  Bytes signature;
};

struct PermissionGrantRecord {
  std::int64_t id = 0;
  std::string grant_id;
  std::string issuer_peer_id;
  std::string subject_peer_id;
  std::string capability;
  std::int64_t issued_at = 0;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> revoked_at;
  Bytes payload_cbor;
  Bytes signature;

  friend bool operator==(const PermissionGrantRecord&, const PermissionGrantRecord&) = default;
};

// Appends an event with received_at = now; returns its row id.
DbResult<std::int64_t> insert_permission_event(Database& db, const NewPermissionEvent& event);
// Inserts a grant, or for a known grant id replaces only expires_at,
// payload_cbor and signature (a revoked grant stays revoked).
DbResult<void> upsert_permission_grant(Database& db, const NewPermissionGrant& grant);
// Sets revoked_at (again, when already revoked); answers whether a row changed.
DbResult<bool> set_grant_revoked(Database& db, std::int64_t revoked_at, std::string_view grant_id);
// Any grant with that id, active or not.
DbResult<std::optional<PermissionGrantRecord>> get_permission_grant(Database& db, std::string_view grant_id);
// Active grants, in no defined order.
DbResult<std::vector<PermissionGrantRecord>> list_active_grants_by_issuer(Database& db, std::string_view issuer_peer_id);
DbResult<std::vector<PermissionGrantRecord>> list_active_grants_for_subject(Database& db,
                                                                            std::string_view subject_peer_id);
DbResult<bool> has_active_grant(Database& db, std::string_view issuer_peer_id, std::string_view subject_peer_id,
                                std::string_view capability);
DbResult<bool> has_active_grant_on(Connection& conn, std::string_view issuer_peer_id,
                                   std::string_view subject_peer_id, std::string_view capability);
// The oldest active grant of the issuer to the subject for the capability.
DbResult<std::optional<PermissionGrantRecord>> find_active_grant(Database& db, std::string_view issuer_peer_id,
                                                                std::string_view subject_peer_id,
                                                                std::string_view capability);
// Distinct subjects of the issuer's active "chat" grants, in no defined order.
DbResult<std::vector<std::string>> list_chat_peer_ids(Database& db, std::string_view issuer_peer_id);

}  // namespace ostrel::db

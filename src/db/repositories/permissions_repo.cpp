/*
 * Keeps permission grants in two tables: a log of signed events and the current state of each
 * grant, which the queries read. Writing an event does not touch the current state, so a caller
 * that needs both makes both calls. Whether a grant is active is not stored but decided in SQL at
 * each query, from its revocation and expiry times against the present time. Lookups by issuer,
 * subject or capability use that test, while a lookup by grant id does not.
 */
#include "src/db/repositories/permissions_repo.h"

namespace ostrel::db {
namespace {

// from_row reads these ten columns by index, so their order and its indexes change together.
#define OSTREL_GRANT_COLUMNS                                                       \
  "SELECT id, grant_id, issuer_peer_id, subject_peer_id, capability, issued_at, " \
  "expires_at, revoked_at, payload_cbor, signature "
// Its placeholder is the current time and comes last in every statement that uses the fragment, so
// callers bind unix_now() after their own values. Expiry is strict: a grant with expires_at 1000
// is active at 999 and no longer at 1000. A null expires_at means it does not expire.
#define OSTREL_ACTIVE " AND revoked_at IS NULL AND (expires_at IS NULL OR expires_at > ?)"

constexpr std::string_view kInsertEvent =
    "INSERT INTO permission_events (event_id, event_type, entity_id, author_peer_id, issuer_peer_id, "
    "subject_peer_id, capability, scope_json, lamport_clock, issued_at, expires_at, payload_cbor, signature, "
    "received_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// On a known grant_id only the expiry, payload and signature are replaced. Issuer, subject,
// capability and issued_at keep their first values, and so does revoked_at: storing a revoked
// grant again does not make it active.
constexpr std::string_view kUpsertGrant =
    "INSERT INTO permissions_current (grant_id, issuer_peer_id, subject_peer_id, capability, issued_at, "
    "expires_at, payload_cbor, signature) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(grant_id) DO UPDATE SET expires_at = excluded.expires_at, "
    "payload_cbor = excluded.payload_cbor, signature = excluded.signature";
// There is no condition on the old value, so revoking again overwrites the earlier time.
constexpr std::string_view kSetRevoked = "UPDATE permissions_current SET revoked_at = ? WHERE grant_id = ?";
constexpr std::string_view kGetGrant = OSTREL_GRANT_COLUMNS "FROM permissions_current WHERE grant_id = ?";
constexpr std::string_view kByIssuer =
    OSTREL_GRANT_COLUMNS "FROM permissions_current WHERE issuer_peer_id = ?" OSTREL_ACTIVE;
constexpr std::string_view kForSubject =
    OSTREL_GRANT_COLUMNS "FROM permissions_current WHERE subject_peer_id = ?" OSTREL_ACTIVE;
constexpr std::string_view kHasActive =
    "SELECT COUNT(*) FROM permissions_current WHERE issuer_peer_id = ? AND subject_peer_id = ? "
    "AND capability = ?" OSTREL_ACTIVE;
// Several grants may be active for the same issuer, subject and capability. The earliest issued
// wins, then the lowest row id, which keeps the answer stable between calls.
constexpr std::string_view kFindActive =
    OSTREL_GRANT_COLUMNS "FROM permissions_current WHERE issuer_peer_id = ? AND subject_peer_id = ? "
    "AND capability = ?" OSTREL_ACTIVE " ORDER BY issued_at, id LIMIT 1";
// DISTINCT lists a peer once even when it holds several active chat grants from the issuer.
constexpr std::string_view kChatPeers =
    "SELECT DISTINCT subject_peer_id FROM permissions_current WHERE issuer_peer_id = ? "
    "AND capability = 'chat'" OSTREL_ACTIVE;

#undef OSTREL_GRANT_COLUMNS
#undef OSTREL_ACTIVE

DbResult<PermissionGrantRecord> from_row(Row& r) {
  PermissionGrantRecord g{
      .id = r.get<std::int64_t>(0),
      .grant_id = r.get<std::string>(1),
      .issuer_peer_id = r.get<std::string>(2),
      .subject_peer_id = r.get<std::string>(3),
      .capability = r.get<std::string>(4),
      .issued_at = r.get<std::int64_t>(5),
      .expires_at = r.get<std::optional<std::int64_t>>(6),
      .revoked_at = r.get<std::optional<std::int64_t>>(7),
      .payload_cbor = r.get<Bytes>(8),
      .signature = r.get<Bytes>(9),
  };
  return r.finish(std::move(g));
}

// Fits only statements with exactly two placeholders, the peer and then the current time. None of
// them has an ORDER BY, so callers cannot rely on the order of the list.
DbResult<std::vector<PermissionGrantRecord>> list_active(Database& db, std::string_view sql, std::string_view peer) {
  auto guard = db.conn();
  auto st = prepare_bound(*guard, sql, peer, unix_now());
  if (!st) return st.error();
  return query_list(*st, from_row);
}

}  // namespace

DbResult<std::int64_t> insert_permission_event(Database& db, const NewPermissionEvent& e) {
  auto guard = db.conn();
  // The last value, the local time of storing, fills received_at; issued_at and expires_at come
  // from the event as given.
  auto r = execute(*guard, kInsertEvent, e.event_id, e.event_type, e.entity_id, e.author_peer_id, e.issuer_peer_id,
                   e.subject_peer_id, e.capability, e.scope_json, e.lamport_clock, e.issued_at, e.expires_at,
                   e.payload_cbor, e.signature, unix_now());
  if (!r) return r.error();
  return guard->last_insert_rowid();
}

DbResult<void> upsert_permission_grant(Database& db, const NewPermissionGrant& g) {
  auto guard = db.conn();
  auto r = execute(*guard, kUpsertGrant, g.grant_id, g.issuer_peer_id, g.subject_peer_id, g.capability, g.issued_at,
                   g.expires_at, g.payload_cbor, g.signature);
  if (!r) return r.error();
  return {};
}

// True means that the grant exists, not that it was active until now: a second revocation also
// changes a row. An unknown id gives false.
DbResult<bool> set_grant_revoked(Database& db, std::int64_t revoked_at, std::string_view grant_id) {
  auto guard = db.conn();
  auto changed = execute(*guard, kSetRevoked, revoked_at, grant_id);
  if (!changed) return changed.error();
  return *changed > 0;
}

// Returns revoked and expired grants too, so a caller that needs a valid one checks revoked_at and
// expires_at itself.
DbResult<std::optional<PermissionGrantRecord>> get_permission_grant(Database& db, std::string_view grant_id) {
  auto guard = db.conn();
  auto st = prepare_bound(*guard, kGetGrant, grant_id);
  if (!st) return st.error();
  return query_optional(*st, from_row);
}

DbResult<std::vector<PermissionGrantRecord>> list_active_grants_by_issuer(Database& db,
                                                                          std::string_view issuer_peer_id) {
  return list_active(db, kByIssuer, issuer_peer_id);
}

DbResult<std::vector<PermissionGrantRecord>> list_active_grants_for_subject(Database& db,
                                                                            std::string_view subject_peer_id) {
  return list_active(db, kForSubject, subject_peer_id);
}

DbResult<bool> has_active_grant(Database& db, std::string_view issuer_peer_id, std::string_view subject_peer_id,
                                std::string_view capability) {
  auto guard = db.conn();
  return has_active_grant_on(*guard, issuer_peer_id, subject_peer_id, capability);
}

// For a caller that already holds the connection, for instance to test a permission inside its own
// transaction. The time is read on each call, so a grant can expire between two checks.
DbResult<bool> has_active_grant_on(Connection& conn, std::string_view issuer_peer_id,
                                   std::string_view subject_peer_id, std::string_view capability) {
  auto st = prepare_bound(conn, kHasActive, issuer_peer_id, subject_peer_id, capability, unix_now());
  if (!st) return st.error();
  auto count = query_scalar<std::int32_t>(*st);
  if (!count) return count.error();
  return *count > 0;
}

// Applies the same test as has_active_grant but returns the grant itself, with its payload and
// signature; without an active one the optional is empty.
DbResult<std::optional<PermissionGrantRecord>> find_active_grant(Database& db, std::string_view issuer_peer_id,
                                                                std::string_view subject_peer_id,
                                                                std::string_view capability) {
  auto guard = db.conn();
  auto st = prepare_bound(*guard, kFindActive, issuer_peer_id, subject_peer_id, capability, unix_now());
  if (!st) return st.error();
  return query_optional(*st, from_row);
}

DbResult<std::vector<std::string>> list_chat_peer_ids(Database& db, std::string_view issuer_peer_id) {
  auto guard = db.conn();
  auto st = prepare_bound(*guard, kChatPeers, issuer_peer_id, unix_now());
  if (!st) return st.error();
  // The query yields a single column, so the row is read here rather than through from_row.
  return query_list(*st, [](Row& r) { return r.finish(r.get<std::string>(0)); });
}

}  // namespace ostrel::db

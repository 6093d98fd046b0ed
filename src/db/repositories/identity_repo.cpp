/*
 * Reads and writes the single row of local_identity; the statements pin id to 1, so no function
 * takes a row id. Functions given a Database hold its connection guard while their statement runs,
 * whereas get_local_peer_id_on works on a connection the caller already has. The setters for name,
 * bio, avatar and hint share one helper, and the key blob has its own path that compares before it
 * writes, inside a transaction. Timestamps come from the caller; no clock is read here.
 */
#include "src/db/repositories/identity_repo.h"

#include "src/logging/log.h"

namespace ostrel::db {
namespace {

constexpr const char* kTarget = "ostrel_lib::db::repositories::identity_repo";

// The column indexes follow the select list of kGetIdentity: index 3 is private_key_encrypted
// because it stands fourth there. A column added or moved in the statement has to move here too.
DbResult<LocalIdentityRecord> from_row(Row& r) {
  LocalIdentityRecord rec{
      .peer_id = r.get<std::string>(0),
      .public_key = r.get<Bytes>(1),
      .x25519_public = r.get<Bytes>(2),
      .private_key_encrypted = r.get<Bytes>(3),
      .display_name = r.get<std::string>(4),
      .avatar_hash = r.get<std::optional<std::string>>(5),
      .bio = r.get<std::optional<std::string>>(6),
      .passphrase_hint = r.get<std::optional<std::string>>(7),
      .created_at = r.get<std::int64_t>(8),
      .updated_at = r.get<std::int64_t>(9),
  };
  return r.finish(std::move(rec));
}

constexpr std::string_view kGetIdentity =
    "SELECT peer_id, public_key, x25519_public, private_key_encrypted, display_name, "
    "avatar_hash, bio, passphrase_hint, created_at, updated_at FROM local_identity WHERE id = 1";
constexpr std::string_view kGetPeerId = "SELECT peer_id FROM local_identity WHERE id = 1";
// COUNT yields a row even when the table is empty, so a missing identity arrives as 0 and not as
// an absent result.
constexpr std::string_view kHasIdentity = "SELECT COUNT(*) FROM local_identity WHERE id = 1";
// The id is a literal, so a second insert collides with the existing row instead of adding another
// identity. The ten placeholders are bound by position in insert_local_identity.
constexpr std::string_view kInsertIdentity =
    "INSERT INTO local_identity (id, peer_id, public_key, x25519_public, private_key_encrypted, display_name, "
    "avatar_hash, bio, passphrase_hint, created_at, updated_at) VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kSetDisplayName = "UPDATE local_identity SET display_name = ?1, updated_at = ?2 WHERE id = 1";
constexpr std::string_view kSetBio = "UPDATE local_identity SET bio = ?1, updated_at = ?2 WHERE id = 1";
// ?3 is the blob the caller believes is stored. Testing it in the WHERE clause makes the check and
// the write one statement, and the number of changed rows tells whether it matched.
constexpr std::string_view kReplaceKeys =
    "UPDATE local_identity SET private_key_encrypted = ?1, updated_at = ?2 WHERE id = 1 AND private_key_encrypted = ?3";
constexpr std::string_view kSetAvatar = "UPDATE local_identity SET avatar_hash = ?1, updated_at = ?2 WHERE id = 1";
constexpr std::string_view kSetHint = "UPDATE local_identity SET passphrase_hint = ?1, updated_at = ?2 WHERE id = 1";

// The statement passed in must take the new value as ?1 and the time as ?2. The count of changed
// rows is dropped; only a database error is reported.
template <class V>
DbResult<void> update(Database& db, std::string_view sql, const V& value, std::int64_t updated_at) {
  auto guard = db.conn();
  if (auto r = execute(*guard, sql, value, updated_at); !r) return r.error();
  return {};
}

}  // namespace

DbResult<std::optional<LocalIdentityRecord>> get_local_identity(Database& db) {
  auto guard = db.conn();
  auto st = guard->prepare(kGetIdentity);
  if (!st) return st.error();
  return query_optional(*st, from_row);
}

// Takes no guard of its own, so it can run in the middle of work the caller is doing on the same
// connection, including an open transaction.
DbResult<std::optional<std::string>> get_local_peer_id_on(Connection& conn) {
  auto st = conn.prepare(kGetPeerId);
  if (!st) return st.error();
  return query_optional(*st, [](Row& row) -> DbResult<std::string> {
    auto peer_id = row.get<std::string>(0);
    return row.finish(std::move(peer_id));
  });
}

DbResult<bool> has_local_identity(Database& db) {
  auto guard = db.conn();
  auto st = guard->prepare(kHasIdentity);
  if (!st) return st.error();
  auto count = query_scalar<std::int32_t>(*st);
  if (!count) return count.error();
  return *count > 0;
}

DbResult<void> insert_local_identity(Database& db, const LocalIdentityRecord& rec) {
  {
    // The inner block ends the guard's life before the log line below is written, so the
    // connection is not held during logging.
    auto guard = db.conn();
    auto r = execute(*guard, kInsertIdentity, rec.peer_id, rec.public_key, rec.x25519_public,
                     rec.private_key_encrypted, rec.display_name, rec.avatar_hash, rec.bio, rec.passphrase_hint,
                     rec.created_at, rec.updated_at);
    if (!r) return r.error();
  }
  OSTREL_INFO(kTarget, "Created local identity: {}", rec.peer_id);
  return {};
}

DbResult<void> set_local_display_name(Database& db, std::string_view display_name, std::int64_t updated_at) {
  return update(db, kSetDisplayName, display_name, updated_at);
}

DbResult<void> set_local_bio(Database& db, const std::optional<std::string>& bio, std::int64_t updated_at) {
  return update(db, kSetBio, bio, updated_at);
}

DbResult<void> set_local_avatar_hash(Database& db, const std::optional<std::string>& hash, std::int64_t updated_at) {
  return update(db, kSetAvatar, hash, updated_at);
}

DbResult<void> set_local_passphrase_hint(Database& db, const std::optional<std::string>& hint,
                                         std::int64_t updated_at) {
  return update(db, kSetHint, hint, updated_at);
}

// Compare and swap on the stored blob. If two callers both read blob A and the first stores B, the
// second still expects A, matches no row and gets false, and B stays.
DbResult<bool> replace_local_private_key(Database& db, const Bytes& expected, const Bytes& replacement,
                                         std::int64_t updated_at, const std::function<void()>& before_commit) {
  auto guard = db.conn();
  // BEGIN IMMEDIATE takes SQLite's write lock at the start rather than at the first write. The
  // guard is declared before the transaction, so the transaction is destroyed first, while the
  // connection is still held.
  auto tx = Transaction::begin(*guard, "BEGIN IMMEDIATE");
  if (!tx) return tx.error();
  auto changed = execute(*guard, kReplaceKeys, replacement, updated_at, expected);
  if (!changed) return changed.error();
  // Zero rows means either another blob or no identity row; the caller can't tell these apart from
  // the result.
  if (*changed != 1) return false;
  // An empty std::function tests false; calling it would throw.
  if (before_commit) before_commit();
  if (auto r = tx->commit(); !r) return r.error();
  return true;
}

}  // namespace ostrel::db

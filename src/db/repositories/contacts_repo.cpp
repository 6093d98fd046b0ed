/*
 * Keeps the contacts table: single-row lookups and writes keyed by peer_id, plus lists ordered by
 * display name. Functions that take a Database hold its guard while their statement runs;
 * get_contact_by_peer_id_on works on a connection its caller already has. Reads of whole contacts
 * share one column list and from_row, and updates and deletes tell from the change count whether
 * the peer was known.
 */
#include "src/db/repositories/contacts_repo.h"

namespace ostrel::db {
namespace {

// A macro because adjacent string literals join at compile time, which string_view constants do
// not. The trailing space separates the table name from the WHERE or ORDER BY that follows, and
// the column order is the one from_row reads.
#define OSTREL_CONTACT_COLUMNS                                                                       \
  "SELECT id, peer_id, public_key, x25519_public, display_name, avatar_hash, bio, is_blocked, " \
  "trust_level, last_seen_at, added_at, updated_at FROM contacts "

// is_blocked, trust_level and last_seen_at are not listed and take the table's defaults.
constexpr std::string_view kInsertContact =
    "INSERT INTO contacts (peer_id, public_key, x25519_public, display_name, avatar_hash, bio, added_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kContactExists = "SELECT COUNT(*) FROM contacts WHERE peer_id = ?";
constexpr std::string_view kBlockedFlag = "SELECT is_blocked FROM contacts WHERE peer_id = ?";
constexpr std::string_view kGetContact = OSTREL_CONTACT_COLUMNS "WHERE peer_id = ?";
constexpr std::string_view kListContacts = OSTREL_CONTACT_COLUMNS "ORDER BY display_name ASC";
constexpr std::string_view kListUnblocked = OSTREL_CONTACT_COLUMNS "WHERE is_blocked = 0 ORDER BY display_name ASC";
// The three profile fields are overwritten together, so a caller changing only the name must pass
// the current avatar_hash and bio as well or lose them.
constexpr std::string_view kUpdateProfile =
    "UPDATE contacts SET display_name = ?, avatar_hash = ?, bio = ?, updated_at = ? WHERE peer_id = ?";
// The current state is not tested: blocking a blocked contact still matches the row, moves
// updated_at and answers true.
constexpr std::string_view kBlock = "UPDATE contacts SET is_blocked = 1, updated_at = ? WHERE peer_id = ?";
constexpr std::string_view kUnblock = "UPDATE contacts SET is_blocked = 0, updated_at = ? WHERE peer_id = ?";
constexpr std::string_view kDelete = "DELETE FROM contacts WHERE peer_id = ?";

#undef OSTREL_CONTACT_COLUMNS

DbResult<ContactRecord> from_row(Row& r) {
  ContactRecord c{
      .id = r.get<std::int64_t>(0),
      .peer_id = r.get<std::string>(1),
      .public_key = r.get<Bytes>(2),
      .x25519_public = r.get<Bytes>(3),
      .display_name = r.get<std::string>(4),
      .avatar_hash = r.get<std::optional<std::string>>(5),
      .bio = r.get<std::optional<std::string>>(6),
      .is_blocked = r.get<bool>(7),
      .trust_level = r.get<std::int32_t>(8),
      .last_seen_at = r.get<std::optional<std::int64_t>>(9),
      .added_at = r.get<std::int64_t>(10),
      .updated_at = r.get<std::int64_t>(11),
  };
  return r.finish(std::move(c));
}

// Expects sql without parameters that selects the OSTREL_CONTACT_COLUMNS list, since nothing is
// bound and from_row reads by position.
DbResult<std::vector<ContactRecord>> list(Database& db, std::string_view sql) {
  auto guard = db.conn();
  auto st = guard->prepare(sql);
  if (!st) return st.error();
  return query_list(*st, from_row);
}

// Expects sql with two placeholders, the time first and the peer_id second, as kBlock and kUnblock
// have.
DbResult<bool> stamp_update(Database& db, std::string_view sql, std::string_view peer_id) {
  auto guard = db.conn();
  auto changed = execute(*guard, sql, unix_now(), peer_id);
  if (!changed) return changed.error();
  return *changed > 0;
}

}  // namespace

DbResult<std::int64_t> insert_contact(Database& db, std::string_view peer_id, const Bytes& public_key,
                                      const Bytes& x25519_public, std::string_view display_name,
                                      const std::optional<std::string>& avatar_hash,
                                      const std::optional<std::string>& bio) {
  auto guard = db.conn();
  const std::int64_t now = unix_now();
  auto r = execute(*guard, kInsertContact, peer_id, public_key, x25519_public, display_name, avatar_hash, bio, now, now);
  if (!r) return r.error();
  // Read while the guard is still held, because a later insert on the same connection would
  // replace this id.
  return guard->last_insert_rowid();
}

DbResult<bool> contact_exists(Database& db, std::string_view peer_id) {
  auto guard = db.conn();
  auto st = prepare_bound(*guard, kContactExists, peer_id);
  if (!st) return st.error();
  auto count = query_scalar<std::int64_t>(*st);
  if (!count) return count.error();
  return *count > 0;
}

DbResult<bool> get_contact_blocked_flag(Database& db, std::string_view peer_id) {
  auto guard = db.conn();
  auto st = prepare_bound(*guard, kBlockedFlag, peer_id);
  if (!st) return st.error();
  auto flag = query_optional(*st, [](Row& r) { return r.finish(r.get<bool>(0)); });
  if (!flag) return flag.error();
  // No row gives false too, so a peer that is not a contact counts as not blocked; contact_exists
  // tells the two cases apart.
  return flag->value_or(false);
}

DbResult<std::optional<ContactRecord>> get_contact_by_peer_id(Database& db, std::string_view peer_id) {
  auto guard = db.conn();
  return get_contact_by_peer_id_on(*guard, peer_id);
}

// Takes no guard, so code already holding the connection can call it in the midst of its own work;
// going through get_contact_by_peer_id there would ask for the guard a second time.
DbResult<std::optional<ContactRecord>> get_contact_by_peer_id_on(Connection& conn, std::string_view peer_id) {
  auto st = prepare_bound(conn, kGetContact, peer_id);
  if (!st) return st.error();
  return query_optional(*st, from_row);
}

DbResult<std::vector<ContactRecord>> list_contacts(Database& db) { return list(db, kListContacts); }
DbResult<std::vector<ContactRecord>> list_unblocked_contacts(Database& db) { return list(db, kListUnblocked); }

DbResult<bool> update_contact_profile(Database& db, std::string_view peer_id, std::string_view display_name,
                                      const std::optional<std::string>& avatar_hash,
                                      const std::optional<std::string>& bio) {
  auto guard = db.conn();
  auto changed = execute(*guard, kUpdateProfile, display_name, avatar_hash, bio, unix_now(), peer_id);
  if (!changed) return changed.error();
  return *changed > 0;
}

DbResult<bool> block_contact_row(Database& db, std::string_view peer_id) { return stamp_update(db, kBlock, peer_id); }
DbResult<bool> unblock_contact_row(Database& db, std::string_view peer_id) {
  return stamp_update(db, kUnblock, peer_id);
}

DbResult<bool> delete_contact_row(Database& db, std::string_view peer_id) {
  auto guard = db.conn();
  auto changed = execute(*guard, kDelete, peer_id);
  if (!changed) return changed.error();
  return *changed > 0;
}

}  // namespace ostrel::db

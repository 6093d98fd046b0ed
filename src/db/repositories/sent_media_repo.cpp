/*
 * Records which media hashes a sent message named for a recipient, and answers whether a peer was
 * sent a given hash. The two writers use the caller's connection and open no transaction; the
 * lookup takes its own guard.
 */
#include "src/db/repositories/sent_media_repo.h"

namespace ostrel::db {
namespace {

// OR IGNORE lets a list such as {a, a, b} store two rows instead of failing on the repeat.
constexpr std::string_view kInsert =
    "INSERT OR IGNORE INTO sent_message_media (message_id, recipient_peer_id, media_hash) VALUES (?1, ?2, ?3)";
constexpr std::string_view kDeleteOfMessage = "DELETE FROM sent_message_media WHERE message_id = ?1";
constexpr std::string_view kSentTo =
    "SELECT EXISTS (SELECT 1 FROM sent_message_media WHERE media_hash = ?1 AND recipient_peer_id = ?2)";

}  // namespace

DbResult<void> insert_sent_message_media_on(Connection& conn, std::string_view message_id,
                                            std::string_view recipient_peer_id,
                                            const std::vector<std::string>& media_hashes) {
  // A failure midway leaves the earlier rows for the caller's transaction to roll back.
  for (const auto& hash : media_hashes) {
    if (auto r = execute(conn, kInsert, message_id, recipient_peer_id, hash); !r) return r.error();
  }
  return {};
}

DbResult<void> replace_sent_message_media_on(Connection& conn, std::string_view message_id,
                                             std::string_view recipient_peer_id,
                                             const std::vector<std::string>& media_hashes) {
  // Must precede the insert, since it removes every row of the message; an empty list therefore
  // just clears them.
  if (auto r = execute(conn, kDeleteOfMessage, message_id); !r) return r.error();
  return insert_sent_message_media_on(conn, message_id, recipient_peer_id, media_hashes);
}

DbResult<bool> is_media_of_message_sent_to(Database& db, std::string_view media_hash,
                                           std::string_view recipient_peer_id) {
  auto guard = db.conn();
  auto st = prepare_bound(*guard, kSentTo, media_hash, recipient_peer_id);
  if (!st) return st.error();
  // EXISTS yields one row, 0 or 1, even without a match.
  auto found = query_scalar<std::int64_t>(*st);
  if (!found) return found.error();
  return *found != 0;
}

}  // namespace ostrel::db

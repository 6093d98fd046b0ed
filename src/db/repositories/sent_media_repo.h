// The chat attachments of the local identity's sent messages (table
// sent_message_media): which media hash each message named, and to whom.
// Rows go with their message (ON DELETE CASCADE).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/db/connection.h"

namespace ostrel::db {

// Records the hashes one sent message names, for a caller holding the lock
// (inside the transaction that stores the message). A hash named twice is kept once.
DbResult<void> insert_sent_message_media_on(Connection& conn, std::string_view message_id,
                                            std::string_view recipient_peer_id,
                                            const std::vector<std::string>& media_hashes);

// Replaces the hashes an edited sent message names, for a caller holding the
// lock (inside the edit's transaction).
DbResult<void> replace_sent_message_media_on(Connection& conn, std::string_view message_id,
                                             std::string_view recipient_peer_id,
                                             const std::vector<std::string>& media_hashes);

// Whether a stored message sent to `recipient_peer_id` names `media_hash`.
DbResult<bool> is_media_of_message_sent_to(Database& db, std::string_view media_hash,
                                           std::string_view recipient_peer_id);

}  // namespace ostrel::db

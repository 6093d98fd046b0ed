// The whole content of a profile's database at once: erasing everything the
// identity owns when the identity is deleted.
#pragma once

#include "src/db/connection.h"

namespace ostrel::db {

// Deletes every row of every table (identity and keys, contacts,
// permissions, messages, posts, media records, caches, counters) in one
// transaction, keeping only the schema version and the bootstrap nodes, then
// compacts the file and empties the write-ahead log so the deleted rows do
// not linger in free pages, in the log or in a journal.
DbResult<void> erase_profile_data(Database& db);

}  // namespace ostrel::db

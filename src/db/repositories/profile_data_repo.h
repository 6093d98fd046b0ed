// The whole content of a profile's database at once: erasing everything the
// identity owns when the identity is deleted.
#pragma once

#include "src/db/connection.h"

namespace ostrel::db {

// Deletes every row of every table (identity and keys, contacts,
// permissions, messages, posts, media records, caches, counters) in one
// transaction, keeping only the schema version and the bootstrap nodes, then
// compacts the file and drops the rollback journal so the deleted rows do not
// linger in free pages or in the journal.
DbResult<void> erase_profile_data(Database& db);

}  // namespace ostrel::db

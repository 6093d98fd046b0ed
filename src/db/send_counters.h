// The counter steps of a send for a caller that holds the connection's guard
// and runs its own transaction (so that the counters, the row and its event
// are kept together or not at all). Defined in counters.cpp.
#pragma once

#include <cstdint>
#include <string_view>

#include "src/db/connection.h"

namespace ostrel::db {

// The author's next Lamport clock (1 for a new author), stored.
DbResult<std::int64_t> next_lamport_clock_on(Connection& conn, std::string_view author_peer_id);
// The conversation's next send counter (1 for a new conversation), stored.
DbResult<std::uint64_t> next_send_counter_on(Connection& conn, std::string_view conversation_id);

}  // namespace ostrel::db

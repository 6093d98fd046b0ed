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
// Lamport's rule for a receiver: its own clock moves up to the clock of what
// it received (no further than kMaxFollowedLamportClock), so what it writes
// next sorts after it.
inline constexpr std::int64_t kMaxFollowedLamportClock = (std::int64_t{1} << 53) - 1;
DbResult<void> follow_received_lamport_clock_on(Connection& conn, std::string_view receiver_peer_id,
                                                std::int64_t received);
// The conversation's next send counter (1 for a new conversation), stored.
DbResult<std::uint64_t> next_send_counter_on(Connection& conn, std::string_view conversation_id);

}  // namespace ostrel::db

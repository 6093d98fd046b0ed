// An in-memory duplex byte pipe: two connected Streams on one executor, with
// half-close and reset. Used by tests and benchmarks in place of a socket.
#pragma once

#include <utility>

#include "netstack/core/stream.h"

namespace netstack {

// Each direction buffers up to `capacity` bytes; a writer waits for room.
std::pair<StreamPtr, StreamPtr> make_memory_pipe(const Executor& ex, std::size_t capacity = 1 << 20);

}  // namespace netstack

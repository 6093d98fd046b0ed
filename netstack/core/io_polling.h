// How often an io_context polls for I/O while it has handlers ready.
//
// Asio's scheduler polls its reactor (epoll_wait without waiting) each time it
// comes to the end of its queue of ready handlers. A chain of wake-ups (bytes
// read wake a stream's reader, which wakes the protocol's task, which wakes the
// owner's event loop, whose answer wakes the connection's writer) is one link
// per pass, so every link costs a system call that finds nothing. Installed on
// an io_context, this reactor polls once every kPassesPerPoll passes while
// handlers are ready, and as before whenever the queue is empty and the thread
// would sleep. I/O and timers that become ready meanwhile wait at most that
// many passes.
//
// For io_contexts driven by run() / run_one() (poll() and poll_one() skip the
// same polls). Install before anything on the io_context opens a socket or
// arms a timer: that creates the default reactor.
#pragma once

#include <cstddef>

#include <boost/asio/io_context.hpp>

#include "netstack/core/asio.h"

namespace netstack {

inline constexpr int kPassesPerPoll = 64;

// False when the io_context already has its reactor (nothing changes then).
bool poll_io_between_batches(asio::io_context& io);

struct IoPollCounts {
  std::size_t polls = 0;    // epoll_wait calls made, waiting or not
  std::size_t skipped = 0;  // passes that did not poll
};
// What the installed reactor counted; zeros when it is not installed.
IoPollCounts io_poll_counts(asio::io_context& io);

}  // namespace netstack

// SIGINT and SIGTERM as requests to end the program cleanly.
//
// block_termination_signals() is called first thing in main, before any
// thread starts, so that every thread inherits the mask and the signals stay
// pending until someone waits for them: the headless loop with
// wait_for_termination_signal(), a window loop from a thread of its own.
#pragma once

namespace ostrel::platform {

void block_termination_signals();

// Blocks the calling thread until SIGINT or SIGTERM arrives; returns its number.
int wait_for_termination_signal();

}  // namespace ostrel::platform

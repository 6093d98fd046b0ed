// SIGINT and SIGTERM as requests to end the program cleanly.
//
// block_termination_signals() is called first thing in main. It blocks the
// signals in the calling thread (threads started later inherit the mask) and
// also installs a handler that turns a signal into a wake-up of
// wait_for_termination_signal(): libraries may start threads of their own
// before main (the web view's script engine does), and a signal delivered to
// such a thread must not end the process with the default action.
#pragma once

namespace ostrel::platform {

void block_termination_signals();

// Blocks the calling thread until SIGINT or SIGTERM arrives, or the program
// itself asks to stop; returns the signal's number, or kStopRequested.
int wait_for_termination_signal();

inline constexpr int kStopRequested = 0;

// Wakes wait_for_termination_signal() as a signal would (any thread).
void request_stop();

}  // namespace ostrel::platform

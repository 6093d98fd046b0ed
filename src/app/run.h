// The program's start: everything main does.
#pragma once

namespace ostrel::app {

// Reads the profile, builds the configuration, opens the shell, runs set-up
// and then the shell's event loop; returns the exit status. Throws
// FatalError when start-up cannot go on.
int run(int argc, const char* const* argv);

}  // namespace ostrel::app

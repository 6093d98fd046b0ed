// The shell without a window: set-up runs as usual, then the main thread
// waits for SIGINT or SIGTERM and the program exits with status 0.
#pragma once

#include "src/app/shell.h"

namespace ostrel::app {

class HeadlessShell : public Shell {
 public:
  void set_main_window_title(const std::string&) override {}
  int run_event_loop(StartupContext& context) override;
};

}  // namespace ostrel::app

// The shell that hosts the program: the desktop window, or the loopback
// bridge when headless. Start-up creates it before set-up (the window "main"
// exists when set-up runs) and hands it the event loop afterwards.
#pragma once

#include <string>

namespace ostrel::app {

struct StartupContext;

class Shell {
 public:
  virtual ~Shell() = default;

  // Retitles the window "main". Ignored when there is no such window or the
  // title cannot be set.
  virtual void set_main_window_title(const std::string& title) = 0;

  // Serves the program until it should end (the window closes, or SIGINT or
  // SIGTERM arrives); returns the exit status. Runs on the main thread.
  virtual int run_event_loop(StartupContext& context) = 0;
};

}  // namespace ostrel::app

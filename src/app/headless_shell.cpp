#include "src/app/headless_shell.h"

#include "src/app/startup.h"
#include "src/logging/log.h"
#include "src/platform/termination_signals.h"

namespace ostrel::app {

int HeadlessShell::run_event_loop(StartupContext&) {
  const int signal = platform::wait_for_termination_signal();
  OSTREL_INFO(kAppTarget, "Received signal {}, shutting down", signal);
  return 0;
}

}  // namespace ostrel::app

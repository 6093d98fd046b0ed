/*
 * Blocks the calling thread until a signal or an in-process stop request arrives; both return 0,
 * and run() substitutes any exit code requested through ProcessControl.
 */
#include "src/app/headless_shell.h"

#include "src/app/startup.h"
#include "src/logging/log.h"
#include "src/platform/termination_signals.h"

namespace ostrel::app {

int HeadlessShell::run_event_loop(StartupContext&) {
  const int signal = platform::wait_for_termination_signal();
  if (signal == platform::kStopRequested) {
    OSTREL_INFO(kAppTarget, "Stopping on request");
  } else {
    OSTREL_INFO(kAppTarget, "Received signal {}, shutting down", signal);
  }
  return 0;
}

}  // namespace ostrel::app

/*
 * Runs the application and turns a FatalError into a flushed log, a message on stderr and an exit
 * status.
 */
#include <cstdio>

#include "src/app/fatal_error.h"
#include "src/app/run.h"
#include "src/logging/log.h"

int main(int argc, char** argv) {
  try {
    return ostrel::app::run(argc, argv);
  } catch (const ostrel::app::FatalError& e) {
    ostrel::logging::flush_logging();
    std::fprintf(stderr, "%s\n", e.what());
    return ostrel::app::kFatalExitStatus;
  }
}

/*
 * Fills an AppConfig from the build's constants, either on a start-up thread with a large stack or
 * once, on first use, for callers of app_config().
 */
#include "src/app/app_config.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "src/app/app_error.h"
#include "src/app/fatal_error.h"
#include "src/platform/threads.h"

namespace ostrel::app {

AppConfig build_app_context() {
  AppConfig config;
  config.default_window_icon = kDefaultWindowIcon;
  return config;
}

AppConfig build_context_on_thread() {
  std::optional<AppConfig> config;
  const auto ec = platform::run_on_thread_with_stack("ostrel-config", kConfigThreadStack, [&config] {
    try {
      config = build_app_context();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "generated configuration failed during creation: %s\n", e.what());
      // _Exit runs no destructors or exit handlers and need not flush streams, so the message is
      // flushed first.
      std::fflush(stderr);
      std::_Exit(101);
    }
  });
  if (ec) throw FatalError("unable to create thread with 8MiB stack: " + IoError::from(ec).message);
  // Filled by now: the thread has been waited for, and a failed build has ended the process.
  return *config;
}

const AppConfig& app_config() {
  static const AppConfig config = build_app_context();
  return config;
}

}  // namespace ostrel::app

#include "src/app/run.h"

#include <memory>

#include "src/app/app_config.h"
#include "src/app/headless_shell.h"
#include "src/app/setup.h"
#include "src/app/startup.h"
#include "src/logging/log.h"
#include "src/platform/environment.h"
#include "src/platform/termination_signals.h"
#ifdef OSTREL_HAVE_WEBKIT
#include "src/platform/gtk_shell.h"
#endif

namespace ostrel::app {
namespace {

// The desktop window when `wants_window` holds and the window is built in;
// else the program runs headless.
std::unique_ptr<Shell> make_shell(const LaunchOptions& options, const AppConfig& config,
                                  const platform::Environment& env, AppRuntime& runtime) {
#ifdef OSTREL_HAVE_WEBKIT
  if (wants_window(options, env)) {
    return std::make_unique<platform::GtkShell>(config, runtime.bridge(), ipc::embedded_assets());
  }
#else
  (void)options;
  (void)config;
  (void)env;
  (void)runtime;
#endif
  return std::make_unique<HeadlessShell>();
}

}  // namespace

int run(int argc, const char* const* argv) {
  // Before any thread starts, so every thread inherits the mask.
  platform::block_termination_signals();
  const platform::Environment env = platform::process_environment();
  LaunchOptions options = parse_launch_options(argc, argv);
  std::optional<std::string> profile = read_profile(env);

  // The runtime carries the command dispatcher and the shell's facilities.
  AppRuntime runtime;
  // Single-instance hand-over first: a second launch hands its command line
  // to the running instance and ends here.
  InstanceLock lock = acquire_single_instance(options, profile, env);
  if (lock.handed_over) return 0;

  AppConfig config = build_context_on_thread();
  std::unique_ptr<Shell> shell = make_shell(options, config, env, runtime);
  StartupContext context = setup_app(std::move(config), std::move(options), std::move(profile), *shell, env);
  setup_services(runtime, context, lock.instance.get());

  std::unique_ptr<ipc::HttpBridge> headless_bridge;
  if (dynamic_cast<HeadlessShell*>(shell.get())) headless_bridge = serve_headless_bridge(runtime, context);

  const int status = shell->run_event_loop(context);
  runtime.stop();
  logging::flush_logging();
  return status;
}

}  // namespace ostrel::app

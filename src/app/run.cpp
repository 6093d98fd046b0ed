#include "src/app/run.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "src/app/app_config.h"
#include "src/app/deep_link.h"
#include "src/app/headless_shell.h"
#include "src/app/process_control.h"
#include "src/app/setup.h"
#include "src/app/startup.h"
#include "src/commands/network/network_commands.h"
#include "src/logging/log.h"
#include "src/platform/environment.h"
#include "src/platform/open_files.h"
#include "src/platform/reexec.h"
#include "src/platform/termination_signals.h"
#ifdef OSTREL_HAVE_WEBKIT
#include "src/platform/gtk_shell.h"
#endif

namespace ostrel::app {
namespace {

constexpr std::chrono::seconds kNetworkStopLimit{5};
// A command line the program does not understand.
constexpr int kMisuseExitStatus = 2;
constexpr std::chrono::seconds kReplyDrainLimit{2};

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

// Stops a running network service before the runtime goes, so its
// connections close properly; gives up after a few seconds.
void stop_network_cleanly(AppRuntime& runtime) {
  auto state = runtime.state().get<commands::NetworkState>("networkState");
  if (!state || !state->is_running()) return;
  auto done = boost::asio::co_spawn(runtime.io(), commands::stop_network(*state), boost::asio::use_future);
  if (done.wait_for(kNetworkStopLimit) != std::future_status::ready) {
    OSTREL_WARN(kAppTarget, "The network did not stop within {} s", kNetworkStopLimit.count());
  }
}

// The command line of the next run: the same, without deep links (they
// were handled by this run).
std::vector<std::string> restart_arguments(const char* program, const std::vector<std::string>& args) {
  std::vector<std::string> out{program};
  for (const auto& a : args) {
    if (!a.starts_with("ostrel://")) out.push_back(a);
  }
  return out;
}

struct RunOutcome {
  int status = 0;
  std::optional<RestartPlan> restart;
  std::vector<std::string> args;
  std::optional<BridgeResume> bridge;
};

RunOutcome run_until_stopped(int argc, const char* const* argv, const std::optional<BridgeResume>& resume) {
  const platform::Environment env = platform::process_environment();
  LaunchOptions options = parse_launch_options(argc, argv);
  std::optional<std::string> profile = read_profile(env);

  // The runtime carries the command dispatcher and the shell's facilities.
  AppRuntime runtime;
  // Single-instance hand-over first: a second launch hands its command line
  // to the running instance and ends here.
  InstanceLock lock = acquire_single_instance(options, profile, env);
  if (lock.handed_over) return {};

  AppConfig config = build_context_on_thread();
  std::unique_ptr<Shell> shell = make_shell(options, config, env, runtime);
  StartupContext context = setup_app(std::move(config), std::move(options), std::move(profile), *shell, env);
  setup_services(runtime, context, lock.instance.get());

  std::unique_ptr<ipc::HttpBridge> headless_bridge;
  if (dynamic_cast<HeadlessShell*>(shell.get())) headless_bridge = serve_headless_bridge(runtime, context, resume);

  RunOutcome outcome;
  outcome.status = shell->run_event_loop(context);
  if (auto control = runtime.state().get<ProcessControl>(kProcessControlKey); control && control->stop_requested()) {
    outcome.restart = control->restart_plan();
    if (!outcome.restart) outcome.status = control->exit_code();
  }
  if (headless_bridge) {
    // Answers already on their way (the one of the command that asked for
    // this stop among them) go out before the connections close.
    headless_bridge->stop(kReplyDrainLimit);
    // A restart serves the page again at this address with this token, so
    // the open page reconnects by itself. bridge.json stays: it keeps the
    // token of this data folder for the next start.
    if (outcome.restart) {
      outcome.bridge = BridgeResume{headless_bridge->port(), headless_bridge->token()};
    }
  }
  stop_network_cleanly(runtime);
  runtime.stop();
  outcome.args = restart_arguments(argc > 0 ? argv[0] : "ostrel", context.options.args);
  return outcome;
}

}  // namespace

int run(int argc, const char* const* argv) {
  // The command line is checked before anything starts or is touched.
  switch (const LaunchCheck check = check_command_line(argc, argv); check.action) {
    case LaunchAction::Help:
      std::fputs(synopsis().data(), stdout);
      return 0;
    case LaunchAction::Version:
      std::printf("ostrel %.*s\n", static_cast<int>(kVersionText.size()), kVersionText.data());
      return 0;
    case LaunchAction::Misuse:
      std::fprintf(stderr, "ostrel: %s\n%.*s", check.problem.c_str(), static_cast<int>(synopsis().size()),
                   synopsis().data());
      return kMisuseExitStatus;
    case LaunchAction::Run:
      break;
  }
  // Before any thread starts, so every thread inherits the mask.
  platform::block_termination_signals();
  // Connections, the store and the page's bridge all take descriptors.
  platform::raise_open_file_limit();
  // Taken before any thread starts, and out of the environment that later
  // children inherit.
  std::optional<BridgeResume> resume;
  if (const char* handed = std::getenv(kBridgeResumeVar)) {
    resume = parse_bridge_resume(handed);
    ::unsetenv(kBridgeResumeVar);
  }
  RunOutcome outcome = run_until_stopped(argc, argv, resume);
  if (!outcome.restart) {
    logging::flush_logging();
    return outcome.status;
  }
  // Everything of this run is closed now: the database, the bridge, the
  // single-instance socket.
  std::vector<std::string> environment = platform::current_environment();
  if (outcome.bridge) {
    environment = platform::environment_with(environment, kBridgeResumeVar,
                                             fmt::format("{} {}", outcome.bridge->port, outcome.bridge->token));
  }
  if (outcome.restart->change_profile) {
    environment = platform::environment_with(environment, "OSTREL_PROFILE", outcome.restart->profile);
    OSTREL_INFO(kAppTarget, "Restarting on profile {}", outcome.restart->profile.value_or("(default)"));
  } else {
    OSTREL_INFO(kAppTarget, "Restarting");
  }
  logging::flush_logging();
  const std::error_code ec = platform::reexecute(outcome.args, environment);
  OSTREL_ERROR(kAppTarget, "Could not restart the program: {}", ec.message());
  logging::flush_logging();
  return 1;
}

}  // namespace ostrel::app

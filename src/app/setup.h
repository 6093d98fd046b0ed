// The running application's parts that commands reach (shared state, the
// asynchronous runtime, the command and facility tables, the bridge) and the
// second half of set-up, which fills the shared state.
//
// Set-up registers the shared objects in one place, in this order:
//   logDir, db, accountsService, identityService, contactsService,
//   permissionsService, messagingService, postsService, contentSyncService,
//   feedService, callingService, boardService, mediaService,
//   networkState (also "network"), pendingDeepLink, and the shell's own
//   identitySecurityService (after identityService) and processControl.
// A new service is built and registered in setup_services, at its place in
// that order; its commands are added in src/commands/all_commands.cpp.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "src/app/startup.h"
#include "src/ipc/bridge.h"
#include "src/ipc/http_bridge.h"
#include "src/platform/single_instance.h"

namespace ostrel::app {

class AppRuntime {
 public:
  // Starts `threads` runtime threads (at least two) and fills the command
  // and facility tables.
  explicit AppRuntime(unsigned threads = std::max(2u, std::thread::hardware_concurrency()));
  // Stops the runtime and joins its threads.
  ~AppRuntime();
  AppRuntime(const AppRuntime&) = delete;
  AppRuntime& operator=(const AppRuntime&) = delete;

  boost::asio::io_context& io() { return io_; }
  ipc::AppState& state() { return state_; }
  ipc::EventHub& events() { return events_; }
  ipc::AppHandle& app() { return app_; }
  ipc::Bridge& bridge() { return bridge_; }
  const ipc::CommandTable& commands() const { return commands_; }

  void stop();

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  ipc::AppState state_;
  ipc::EventHub events_;
  ipc::AppHandle app_{state_, events_};
  ipc::CommandTable commands_, facilities_;
  ipc::Dispatcher command_dispatcher_, facility_dispatcher_;
  ipc::Bridge bridge_;
  std::vector<std::thread> threads_;
};

// Single-instance hand-over, the first facility started.
struct InstanceLock {
  // Another instance runs for the same data folder and took this launch's
  // command line: the program exits.
  bool handed_over = false;
  // The listener to serve after set-up (null when hand-over is unavailable).
  std::unique_ptr<platform::SingleInstance> instance;
};
InstanceLock acquire_single_instance(const LaunchOptions& options, const std::optional<std::string>& profile,
                                     const platform::Environment& env);

// The second half of set-up: builds every service, registers the shared
// state, starts listening for second launches and hands a link found on the
// command line to the deep-link handler. Throws FatalError.
void setup_services(AppRuntime& runtime, const StartupContext& context, platform::SingleInstance* instance);

// Headless: serves the page and the commands on 127.0.0.1 (port from
// "--port N", else any free port), writes bridge.json (mode 0600) into the
// data folder and prints the page address. Throws FatalError.
// Where a restarted program's bridge picks up: the port and token of the
// run before, handed over in the environment of the re-executed program.
struct BridgeResume {
  std::uint16_t port = 0;
  std::string token;
};
inline constexpr const char* kBridgeResumeVar = "OSTREL_BRIDGE_RESUME";
// Parses "<port> <token>" (a port above 1023, 64 lower-case hex digits).
std::optional<BridgeResume> parse_bridge_resume(std::string_view text);
// The port of the last headless start, kept in the application data folder,
// so a reload or a restart reaches the program at the same address.
std::optional<std::uint16_t> remembered_bridge_port(const std::filesystem::path& app_data_dir);

// Without "--port": the resumed run's port, else the remembered port, else
// any free port; a port that is taken falls back to a free one with a new
// token. The token: the resumed run's, else the one bridge.json of the data
// folder keeps (read_bridge_token), else a new one.
std::unique_ptr<ipc::HttpBridge> serve_headless_bridge(AppRuntime& runtime, const StartupContext& context,
                                                       const std::optional<BridgeResume>& resume = std::nullopt);

// The port named by "--port N" or "--port=N", 0 when absent. Throws
// FatalError for a value that is not a port number.
std::uint16_t port_option(const std::vector<std::string>& args);

}  // namespace ostrel::app

#include "src/app/setup.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "src/app/deep_link.h"
#include "src/app/fatal_error.h"
#include "src/app/process_control.h"
#include "src/commands/all_commands.h"
#include "src/commands/network/network_state.h"
#include "src/commands/posts/wall_relay_queue.h"
#include "src/db/connection.h"
#include "src/ipc/shell_facilities.h"
#include "src/logging/log.h"
#include "src/platform/data_dirs.h"
#include "src/platform/termination_signals.h"
#include "src/services/board_service.h"
#include "src/services/calling_service.h"
#include "src/services/accounts_service.h"
#include "src/services/contacts_service.h"
#include "src/services/content_sync_service.h"
#include "src/services/feed_service.h"
#include "src/services/identity_security_service.h"
#include "src/services/identity_service.h"
#include "src/services/messaging_service.h"
#include "src/services/permissions_service.h"
#include "src/services/media_service.h"
#include "src/services/posts_service.h"

namespace ostrel::app {
namespace fs = std::filesystem;

AppRuntime::AppRuntime(unsigned threads)
    : work_(io_.get_executor()),
      command_dispatcher_(commands_, app_, io_.get_executor()),
      facility_dispatcher_(facilities_, app_, io_.get_executor()),
      bridge_(command_dispatcher_, facility_dispatcher_, ipc::InterfacePermissionSet::standard()) {
  commands::register_all_commands(commands_);
  ipc::register_shell_facilities(facilities_);
  for (unsigned i = 0; i < std::max(2u, threads); ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
}

AppRuntime::~AppRuntime() { stop(); }

void AppRuntime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

InstanceLock acquire_single_instance(const LaunchOptions& options, const std::optional<std::string>& profile,
                                     const platform::Environment& env) {
  platform::SecondLaunch launch;
  launch.args.push_back("ostrel");
  launch.args.insert(launch.args.end(), options.args.begin(), options.args.end());
  std::error_code ec;
  launch.cwd = fs::current_path(ec).string();

  auto app_data = platform::app_data_dir(app_config().identifier, env);
  if (!app_data) {
    return {};  // set-up ends the program with its own message
  }
  const fs::path data_dir = resolve_data_dir(env, *app_data, profile);
  if (fs::create_directories(data_dir, ec); ec) {
    return {};  // set-up ends the program with its own message
  }
  auto [outcome, instance] = platform::SingleInstance::acquire(data_dir / platform::kSingleInstanceSocketName, launch);
  return {outcome == platform::SingleInstance::Outcome::HandedOver, std::move(instance)};
}

void setup_services(AppRuntime& runtime, const StartupContext& context, platform::SingleInstance* instance) {
  ipc::AppState& state = runtime.state();
  ipc::AppHandle& app = runtime.app();
  app.set_app_data_dir(context.app_data_dir);

  // The log folder (first half of set-up).
  state.manage(std::make_shared<fs::path>(context.log_dir), {"logDir"});

  // The accounts registry, shared by every profile; an identity that
  // predates it moves in before the database opens. A failed migration never
  // stops the start.
  auto accounts = std::make_shared<services::AccountsService>(context.app_data_dir, context.data_dir);
  if (auto migrated = accounts->migrate_legacy_account(context.database_path); migrated && *migrated) {
    OSTREL_INFO(kAppTarget, "Migrated legacy account: {}", (*migrated)->display_name);
  }

  // The database of the data folder.
  auto db = db::Database::open(context.database_path);
  if (!db) {
    throw FatalError("Failed to initialize database: " + db.error().debug());
  }
  auto identity = std::make_shared<services::IdentityService>(*db);
  state.manage(*db, {"db"});
  state.manage(accounts, {"accountsService"});
  state.manage(identity, {"identityService"});
  auto contacts = std::make_shared<services::ContactsService>(*db, identity);
  auto permissions = std::make_shared<services::PermissionsService>(*db, identity);
  state.manage(contacts, {"contactsService"});
  state.manage(permissions, {"permissionsService"});
  state.manage(std::make_shared<services::MessagingService>(*db, identity, contacts),
               {"messagingService"});
  state.manage(std::make_shared<services::IdentitySecurityService>(*db, identity, accounts, context.data_dir,
                                                                  context.app_data_dir, !context.data_dir_overridden),
               {"identitySecurityService"});

  // Posts and the views of them.
  state.manage(std::make_shared<services::PostsService>(*db, identity), {"postsService"});
  state.manage(std::make_shared<services::ContentSyncService>(*db, identity, contacts, permissions),
               {"contentSyncService"});
  state.manage(std::make_shared<services::FeedService>(*db), {"feedService"});
  state.manage(std::make_shared<services::CallingService>(*db, identity, contacts, permissions),
               {"callingService"});
  // The board cache and the signed requests to community relays.
  state.manage(std::make_shared<services::BoardService>(*db, identity), {"boardService"});

  // The media store in the folder of the database file.
  auto media = services::MediaService::create(context.database_path.parent_path(), *db);
  if (!media) {
    throw FatalError("Failed to initialize media storage: " + media.error().debug());
  }
  state.manage(*media, {"mediaService"});

  // The network state, empty until start_network stores the service's handle.
  auto network = std::make_shared<commands::NetworkState>(runtime.io().get_executor());
  state.manage(network, {"networkState", "network"});
  // Wall changes reach the relay through one ordered queue.
  state.manage(std::make_shared<commands::WallRelayQueue>(runtime.io().get_executor(), network, *db), {"wallRelayQueue"});

  // The deep-link queue, empty; links wait there until an identity is
  // created or unlocked.
  auto pending = std::make_shared<PendingDeepLink>();
  pending->set_unlocked_check([identity] { return identity->is_unlocked(); });
  state.manage(pending, {kPendingDeepLinkKey});

  // Exit and restart from inside: the event loop ends as on SIGTERM.
  state.manage(std::make_shared<ProcessControl>([] { platform::request_stop(); }, runtime.io().get_executor(),
                                                context.data_dir_overridden, context.profile),
               {kProcessControlKey});

  // Second launches hand over their command line; on this system links of
  // the scheme arrive that way or on the first launch's own command line.
  if (instance != nullptr) {
    instance->serve(runtime.io(), [&app](platform::SecondLaunch launch) {
      on_second_instance(app, launch.args, launch.cwd);
    });
  } else {
    OSTREL_WARN(kAppTarget, "No single-instance socket in {}; second launches will not be handed over",
                context.data_dir.string());
  }
  if (auto link = find_deep_link_argument(context.options.args)) {
    handle_deep_link(app, *link);
  }

  OSTREL_INFO(kAppTarget, "Application setup complete");
}

std::uint16_t port_option(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view value;
    if (args[i] == "--port") {
      if (i + 1 >= args.size()) throw FatalError("Invalid --port value: missing");
      value = args[i + 1];
    } else if (std::string_view(args[i]).starts_with("--port=")) {
      value = std::string_view(args[i]).substr(7);
    } else {
      continue;
    }
    const auto port = port_value(value);
    if (!port) throw FatalError(fmt::format("Invalid --port value: {}", value));
    return *port;
  }
  return 0;
}

namespace {

constexpr const char* kBridgePortFile = "bridge-port";

std::optional<std::uint16_t> port_number(std::string_view text) {
  const auto port = port_value(text);
  if (!port || *port < 1024) return std::nullopt;
  return port;
}

void remember_bridge_port(const fs::path& app_data_dir, std::uint16_t port) {
  std::ofstream out(app_data_dir / kBridgePortFile, std::ios::trunc);
  out << port << '\n';
}

}  // namespace

std::optional<BridgeResume> parse_bridge_resume(std::string_view text) {
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto port = port_number(text.substr(0, space));
  const std::string_view token = text.substr(space + 1);
  const bool hex = token.size() == 64 && token.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  if (!port || !hex) return std::nullopt;
  return BridgeResume{*port, std::string(token)};
}

std::optional<std::uint16_t> remembered_bridge_port(const fs::path& app_data_dir) {
  std::ifstream in(app_data_dir / kBridgePortFile);
  std::string line;
  if (!in || !std::getline(in, line) || line.size() > 5) return std::nullopt;
  return port_number(line);
}

std::unique_ptr<ipc::HttpBridge> serve_headless_bridge(AppRuntime& runtime, const StartupContext& context,
                                                       const std::optional<BridgeResume>& resume) {
  const std::uint16_t asked = port_option(context.options.args);
  const fs::path bridge_file = context.data_dir / "bridge.json";
  // The token stays with the data folder, so an open page reconnects after a
  // restart; a restart onto another profile keeps the page's one.
  std::string token = resume ? resume->token : ipc::read_bridge_token(bridge_file).value_or(ipc::make_bridge_token());
  std::uint16_t first = asked;
  if (first == 0) first = resume ? resume->port : remembered_bridge_port(context.app_data_dir).value_or(0);
  auto server = std::make_unique<ipc::HttpBridge>(runtime.io(), runtime.bridge(), ipc::embedded_assets(),
                                                  ipc::HttpBridgeOptions{first, token});
  auto started = server->start();
  if (!started && asked == 0 && first != 0) {
    // The port of the last start is taken: any free one, with a new token
    // (whatever holds that port may have seen the open page's token).
    OSTREL_INFO(kAppTarget, "Port {} is taken; serving the interface on another", first);
    server.reset();
    token = ipc::make_bridge_token();
    server = std::make_unique<ipc::HttpBridge>(runtime.io(), runtime.bridge(), ipc::embedded_assets(),
                                               ipc::HttpBridgeOptions{0, token});
    started = server->start();
  }
  if (!started) {
    throw FatalError("Failed to start the local bridge: " + started.error().message());
  }
  if (asked == 0) remember_bridge_port(context.app_data_dir, server->port());
  if (auto written = ipc::write_bridge_file(bridge_file, *server, token); !written) {
    throw FatalError("Failed to write the bridge address: " + written.error().message);
  }
  OSTREL_INFO(kAppTarget, "Serving the interface on {}", server->address());
  std::printf("Ostrel is running headless. Open %s\n", server->page_address().c_str());
  std::fflush(stdout);
  return server;
}

}  // namespace ostrel::app

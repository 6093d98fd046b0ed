#include "src/commands/network/network_commands.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/commands/posts/wall_relay_queue.h"
#include "src/db/repositories/settings_repo.h"
#include "src/logging/log.h"
#include "src/services/board_service.h"
#include "src/services/contacts_service.h"
#include "src/services/content_sync_service.h"
#include "src/services/identity_service.h"
#include "src/services/media_service.h"
#include "src/services/messaging_service.h"
#include "src/services/permissions_service.h"
#include "src/platform/environment.h"

// g++ 12 misreads Asio's coroutine frame allocator in some coroutines here
// (a false -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::commands {
namespace {

namespace asio = boost::asio;
using ipc::Call;
using ipc::CommandResult;
using ipc::ErrorForm;
using ipc::Json;

constexpr std::string_view kLog = kNetworkCommandsLog;

// Starting waits at most this long for the service to report that it
// listens (it does so right away unless the runtime is stalled).
constexpr std::chrono::seconds kListenReportTimeout{30};

// Logs what escaped a long-lived task, with the task's name.
auto log_escape(const char* task) {
  return [task](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      OSTREL_ERROR(kLog, "Task {} failed: {}", task, ex.what());
    }
  };
}

using ListenReport = asio::experimental::concurrent_channel<void(boost::system::error_code, Result<void>)>;

asio::awaitable<void> run_service(std::unique_ptr<p2p::NetworkService> service, p2p::NetworkHandle handle,
                                  std::weak_ptr<NetworkState> state, std::shared_ptr<ListenReport> report) {
  OSTREL_INFO(kLog, "Network service starting in background task");
  // Named, not a temporary in the co_await: g++ 12 destroys such a
  // temporary twice, releasing `report` once too often.
  p2p::NetworkService::ListeningCallback on_listening = [report](Result<void> r) {
    report->try_send(boost::system::error_code{}, r);
  };
  co_await p2p::NetworkService::run(std::move(service), std::move(on_listening));
  OSTREL_INFO(kLog, "Network service stopped");
  // A service that ended leaves no handle behind: a later start starts afresh.
  if (auto s = state.lock()) s->clear_if(handle);
}

p2p::NetworkConfig default_config() {
  p2p::NetworkConfig config;
  config.idle_connection_timeout = std::chrono::seconds(86400);
  config.tcp_port = 0;
  config.quic_port = 0;
  if (auto setting = platform::env_text(platform::process_environment(), kPublicRelaysEnvVar)) {
    config.public_relay_addresses = parse_public_relays(*setting);
  }
  if (auto setting = platform::env_text(platform::process_environment(), kStrangerIdleEnvVar)) {
    const auto seconds = platform::whole_number(*setting);
    if (seconds && *seconds >= 1 && *seconds <= 86400) config.stranger_idle_timeout = std::chrono::seconds(*seconds);
  }
  const auto interval = platform::env_text(platform::process_environment(), p2p::kStrangerLogIntervalEnvVar);
  config.stranger_log_interval = p2p::stranger_log_interval(interval ? interval->c_str() : nullptr);
  return config;
}

ipc::Extracted<std::shared_ptr<NetworkState>> network_state(Call& call) { return call.state<NetworkState>("network"); }

template <class F>
asio::awaitable<CommandResult> with_handle(Call& call, F body) {
  auto state = network_state(call);
  if (!state) co_return state.error();
  auto handle = (*state)->get_network_handle();
  if (!handle) co_return handle.error();
  co_return co_await body(*handle);
}

asio::awaitable<CommandResult> multiaddr_command(Call& call, bool relay) {
  auto state = network_state(call);
  if (!state) co_return state.error();
  auto text = call.arg<std::string>("multiaddr");
  if (!text) co_return text.error();
  // The handle is taken before the address is looked at.
  auto handle = (*state)->get_network_handle();
  if (!handle) co_return handle.error();
  auto address = parse_multiaddr_arg(*text);
  if (!address) co_return address.error();
  // One co_await per statement: g++ 12 mishandles co_await inside ?:.
  Result<void> done;
  if (relay) {
    done = co_await handle->add_relay_server(std::move(*address));
  } else {
    done = co_await handle->add_bootstrap_node(std::move(*address));
  }
  if (!done) co_return done.error();
  co_return Json(nullptr);
}

// What start_network needs of the identity service.
NetworkIdentity identity_of(std::shared_ptr<services::IdentityService> svc) {
  NetworkIdentity id;
  id.is_unlocked = [svc] { return svc->is_unlocked(); };
  // The network shares the unlocked identity's key object: deriving the key
  // pair from the seed again costs a tenth of a millisecond of every start.
  id.network_key = [svc]() -> Result<netstack::IdentityKey> {
    auto keys = svc->get_keys();
    if (!keys) return keys.error();
    auto key = netstack::IdentityKey::from_openssl_key(keys->signing_key().openssl_key());
    if (!key) return AppError::crypto("Invalid Ed25519 key: " + key.error().message());
    return std::move(*key);
  };
  id.stored_peer_id = [svc]() -> std::optional<std::string> {
    auto info = svc->get_identity_info();
    if (!info || !*info) return std::nullopt;
    return (*info)->peer_id;
  };
  id.service = svc;
  return id;
}

asio::awaitable<CommandResult> cmd_start_network(Call& call) {
  auto state = network_state(call);
  if (!state) co_return state.error();
  auto identity = call.state<services::IdentityService>("identityService");
  if (!identity) co_return identity.error();
  auto config = default_config();
  // Local discovery as the account last set it; a program without a store
  // keeps the default.
  if (auto db = call.state<db::Database>("db")) {
    auto discovery = db::local_discovery_enabled(**db);
    if (!discovery) co_return discovery.error();
    config.feature_switches.mdns = *discovery;
  }
  auto ex = co_await asio::this_coro::executor;
  auto started = co_await start_network(**state, call.app(), ex, identity_of(*identity), std::move(config));
  if (!started) co_return started.error();
  co_return Json(nullptr);
}

// The local discovery setting, read by the next network start.
CommandResult get_local_discovery(Call& call) {
  auto db = call.state<db::Database>("db");
  if (!db) return db.error();
  auto enabled = db::local_discovery_enabled(**db);
  if (!enabled) return enabled.error();
  return Json(*enabled);
}

// Kept for the next start; switched off, a running network also stops
// announcing and looking at once.
asio::awaitable<CommandResult> cmd_set_local_discovery(Call& call) {
  auto db = call.state<db::Database>("db");
  if (!db) co_return db.error();
  auto enabled = call.arg<bool>("enabled");
  if (!enabled) co_return enabled.error();
  if (auto done = db::set_local_discovery(**db, *enabled); !done) co_return done.error();
  OSTREL_INFO(kLog, "Local discovery {} from the next network start", *enabled ? "on" : "off");
  if (*enabled) co_return Json(nullptr);
  auto state = network_state(call);
  if (!state) co_return Json(nullptr);
  auto handle = (*state)->get_network_handle();
  if (!handle) co_return Json(nullptr);
  // The setting is kept either way; a running network that could not stop
  // looking is reported.
  if (auto stopped = co_await handle->stop_local_discovery(); !stopped) {
    OSTREL_WARN(kLog, "Local discovery stops at the next start: {}", stopped.error().display());
    co_return stopped.error();
  }
  co_return Json(nullptr);
}

asio::awaitable<CommandResult> cmd_stop_network(Call& call) {
  auto state = network_state(call);
  if (!state) co_return state.error();
  auto done = co_await stop_network(**state);
  if (!done) co_return done.error();
  co_return Json(nullptr);
}

asio::awaitable<CommandResult> cmd_is_network_running(Call& call) {
  auto state = network_state(call);
  if (!state) co_return state.error();
  co_return Json((*state)->is_running());
}

asio::awaitable<CommandResult> cmd_connect_to_public_relays(Call& call) {
  return with_handle(call, [](p2p::NetworkHandle h) -> asio::awaitable<CommandResult> {
    auto done = co_await h.connect_to_public_relays();
    if (!done) co_return done.error();
    co_return Json(nullptr);
  });
}

asio::awaitable<CommandResult> cmd_bootstrap_network(Call& call) {
  return with_handle(call, [](p2p::NetworkHandle h) -> asio::awaitable<CommandResult> {
    auto done = co_await h.bootstrap();
    if (!done) co_return done.error();
    co_return Json(nullptr);
  });
}

asio::awaitable<CommandResult> cmd_get_connected_peers(Call& call) {
  return with_handle(call, [](p2p::NetworkHandle h) -> asio::awaitable<CommandResult> {
    auto peers = co_await h.get_connected_peers();
    if (!peers) co_return peers.error();
    Json out = Json::array();
    for (const auto& p : *peers) out.push_back(p2p::to_json(p));
    co_return out;
  });
}

asio::awaitable<CommandResult> cmd_get_listening_addresses(Call& call) {
  return with_handle(call, [](p2p::NetworkHandle h) -> asio::awaitable<CommandResult> {
    auto addresses = co_await h.get_listening_addresses();
    if (!addresses) co_return addresses.error();
    Json out = Json::array();
    for (const auto& a : *addresses) out.push_back(a);
    co_return out;
  });
}

asio::awaitable<CommandResult> cmd_get_network_stats(Call& call) {
  return with_handle(call, [](p2p::NetworkHandle h) -> asio::awaitable<CommandResult> {
    auto stats = co_await h.get_stats();
    if (!stats) co_return stats.error();
    co_return p2p::to_json(*stats);
  });
}

asio::awaitable<CommandResult> cmd_get_nat_status(Call& call) {
  return with_handle(call, [](p2p::NetworkHandle h) -> asio::awaitable<CommandResult> {
    auto stats = co_await h.get_stats();
    if (!stats) co_return stats.error();
    co_return p2p::nat_status_to_json(stats->nat_status);
  });
}

}  // namespace

std::vector<std::string> parse_public_relays(std::string_view setting) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= setting.size()) {
    auto end = setting.find(',', pos);
    if (end == std::string_view::npos) end = setting.size();
    auto part = setting.substr(pos, end - pos);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (!part.empty()) out.emplace_back(part);
    pos = end + 1;
  }
  return out;
}

Result<netstack::Multiaddr> parse_multiaddr_arg(std::string_view text) {
  if (text.empty()) return netstack::Multiaddr{};
  if (text.front() != '/') return AppError::validation("Invalid multiaddress: invalid multiaddr");
  auto parsed = netstack::Multiaddr::from_string(text);
  if (!parsed) return AppError::validation("Invalid multiaddress: invalid multiaddr: " + parsed.error().message());
  return std::move(*parsed);
}

Result<netstack::PeerId> parse_peer_id_arg(std::string_view text) {
  auto parsed = netstack::PeerId::from_base58(text);
  if (!parsed) return AppError::validation("Invalid peer ID: " + parsed.error().message());
  return std::move(*parsed);
}

asio::awaitable<Result<void>> start_network(NetworkState& state_ref, ipc::AppHandle& app,
                                            const asio::any_io_executor& ex, const NetworkIdentity& identity,
                                            p2p::NetworkConfig config) {
  // A locked identity fails first, also while the network runs.
  if (!identity.is_unlocked()) {
    co_return AppError::identity_locked("Identity must be unlocked to start network");
  }
  // One start or stop at a time, from the test to the store.
  auto guard = co_await state_ref.lock_lifecycle();
  if (state_ref.is_running()) co_return Result<void>{};
  // A service that was stopped but has not ended still holds its swarm.
  if (!state_ref.previous_service_ended()) {
    co_return AppError::network_timeout("The previous network service has not ended yet");
  }

  auto key = identity.network_key();
  if (!key) co_return key.error();

  const std::string network_peer_id = netstack::PeerId::from_public_key(key->public_key()).to_base58();

  // The swarm is built and the service runs on the network's own thread.
  // One thread runs its context, so what runs there is serialised already:
  // a strand would only add a hop to every step. Built, wired and started in
  // one visit to that thread: each hop between threads is a wake-up that
  // delays the first listen address.
  const asio::any_io_executor net = state_ref.network_executor();
  std::weak_ptr<NetworkState> shared_state = app.state().get<NetworkState>("network");
  auto report = std::make_shared<ListenReport>(net, 1);
  auto ended = std::make_shared<NetworkState::ServiceEnd>(net, 1);
  std::optional<p2p::NetworkHandle> started_handle;
  std::optional<AppError> build_error;
  co_await asio::co_spawn(
      net,
      [&]() -> asio::awaitable<void> {
        auto parts = p2p::NetworkService::create(net, std::move(config), identity.service, *key);
        if (!parts) {
          build_error.emplace(parts.error());
          co_return;
        }
        // The neighbouring services registered at set-up, in this order:
        // messaging, contacts, permissions, posts, content sync, board, media.
        // A test that registers none runs the service without them.
        auto& service = *parts->service;
        service.set_messaging_service(app.state().get<services::MessagingService>("messagingService"));
        service.set_contacts_service(app.state().get<services::ContactsService>("contactsService"));
        service.set_permissions_service(app.state().get<services::PermissionsService>("permissionsService"));
        service.set_content_sync_service(app.state().get<services::ContentSyncService>("contentSyncService"));
        service.set_board_service(app.state().get<services::BoardService>("boardService"));
        service.set_media_service(app.state().get<services::MediaService>("mediaService"));

        // What the service's task holds lives on the network's thread, and it
        // is over when the end is signalled, so a stop can wait for it.
        started_handle.emplace(parts->handle);
        asio::co_spawn(net, run_service(std::move(parts->service), parts->handle, shared_state, report),
                       [ended, escape = log_escape("network service")](std::exception_ptr e) {
                         escape(e);
                         ended->try_send(boost::system::error_code{});
                       });
        // The forwarder runs beside the service on its thread: an event
        // reaches the page without a hop through the app's threads.
        asio::co_spawn(net, forward_network_events(app, std::move(parts->events), std::move(parts->strangers)),
                       log_escape("network event forwarder"));
        co_return;
      },
      asio::use_awaitable);
  if (build_error) co_return std::move(*build_error);
  p2p::NetworkHandle handle = *started_handle;
  // Only a warning: it is looked at while the service starts listening.
  if (auto stored = identity.stored_peer_id()) {
    OSTREL_INFO(kLog, "PEER ID CHECK - Stored: {} (len={}) vs Network: {} (len={})", *stored, stored->size(),
                network_peer_id, network_peer_id.size());
    if (*stored != network_peer_id) {
      OSTREL_ERROR(kLog,
                   "PEER ID MISMATCH! Stored peer ID does not match network peer ID. This will cause messaging to fail.");
    }
  }


  // Answer only once the service listens, or with why it could not.
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(ex, kListenReportTimeout);
  auto listened = report->async_receive(netstack::use_nothrow_awaitable);
  auto expired = deadline.async_wait(netstack::use_nothrow_awaitable);
  auto outcome = co_await (std::move(listened) || std::move(expired));
  if (outcome.index() == 1) {
    (void)co_await handle.shutdown();
    co_return AppError::network_timeout("The network service did not start listening within 30 seconds");
  }
  auto [ec, listening] = std::get<0>(std::move(outcome));
  if (ec) co_return AppError::internal("Unexpected response");
  if (!listening) co_return listening.error();

  state_ref.store(handle, ended);
  OSTREL_INFO(kLog, "Network started successfully");
  // Relay deletions that waited for the network go now (or with the relay's connection).
  if (auto queue = app.state().get<WallRelayQueue>("wallRelayQueue")) queue->resume();
  co_return Result<void>{};
}

asio::awaitable<Result<void>> stop_network(NetworkState& state, std::chrono::milliseconds wait) {
  auto guard = co_await state.lock_lifecycle();
  auto handle = state.get_network_handle();
  std::shared_ptr<NetworkState::ServiceEnd> end;
  if (handle) {
    end = state.service_end();
    // The handle stays stored until the service has its Shutdown: a stop that
    // could not queue it leaves a service that a later stop can still reach.
    auto sent = co_await handle->shutdown();
    if (!sent) co_return sent.error();
    state.clear_if(*handle);
  } else {
    // A service an earlier stop left still ending: this stop waits for it.
    end = state.lingering_end();
    if (!end) co_return Result<void>{};
  }
  if (end) {
    // The service closes its connections and ends on its own thread. Its
    // end is looked for every few milliseconds rather than awaited: a
    // receive that a time-out cancels leaves this Asio's channel refusing
    // the later signal.
    const auto give_up = std::chrono::steady_clock::now() + wait;
    asio::steady_timer tick(co_await asio::this_coro::executor);
    bool over = false;
    while (!(over = end->try_receive([](boost::system::error_code) {})) &&
           std::chrono::steady_clock::now() < give_up) {
      tick.expires_after(std::chrono::milliseconds(10));
      co_await tick.async_wait(netstack::use_nothrow);
    }
    if (!over) {
      state.set_lingering_end(end);
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
      OSTREL_WARN(kLog, "The network service did not end within {} s of its Shutdown", seconds);
      co_return AppError::network_timeout(fmt::format("The network service did not end within {} seconds", seconds));
    }
    state.set_lingering_end(nullptr);
  }
  OSTREL_INFO(kLog, "Network stopped");
  co_return Result<void>{};
}

// The peer an arrival or departure event is about; none for other events.
static std::optional<std::string_view> arriving_or_leaving_peer(const p2p::NetworkEvent& event) {
  if (auto* e = std::get_if<p2p::events::PeerConnected>(&event)) return e->peer_id;
  if (auto* e = std::get_if<p2p::events::PeerDisconnected>(&event)) return e->peer_id;
  return std::nullopt;
}

asio::awaitable<void> forward_network_events(ipc::AppHandle& app, p2p::EventReceiver events,
                                             std::shared_ptr<p2p::StrangerLog> strangers) {
  while (auto event = co_await events.receive()) {
    // No connected page is not a failure: the event simply has no reader.
    // The page hears first; the line is written after.
    app.emit(kNetworkEventName, p2p::to_json(*event));
    if (std::holds_alternative<p2p::events::RelayConnected>(*event)) {
      if (auto queue = app.state().get<WallRelayQueue>("wallRelayQueue")) queue->resume();
    }
    // The text form shows a payload's size, never its bytes.
    if (const auto peer = arriving_or_leaving_peer(*event); peer && strangers) {
      OSTREL_ABOUT_PEER(logging::Level::Info, kLog, *strangers, *peer, "", "Network event: {}",
                        p2p::to_debug_string(*event));
    } else {
      OSTREL_INFO(kLog, "Network event: {}", p2p::to_debug_string(*event));
    }
  }
}

void register_network_commands(ipc::CommandTable& table) {
  table.add_async("start_network", ErrorForm::Object, cmd_start_network);
  table.add_async("stop_network", ErrorForm::Object, cmd_stop_network);
  table.add_async("is_network_running", ErrorForm::Object, cmd_is_network_running);
  table.add_async("connect_to_peer", ErrorForm::Object, [](Call& c) { return multiaddr_command(c, false); });
  table.add_async("add_bootstrap_node", ErrorForm::Object, [](Call& c) { return multiaddr_command(c, false); });
  table.add_async("add_relay_server", ErrorForm::Object, [](Call& c) { return multiaddr_command(c, true); });
  table.add_async("connect_to_public_relays", ErrorForm::Object, cmd_connect_to_public_relays);
  table.add_async("bootstrap_network", ErrorForm::Object, cmd_bootstrap_network);
  table.add_async("get_connected_peers", ErrorForm::Object, cmd_get_connected_peers);
  table.add_async("get_listening_addresses", ErrorForm::Object, cmd_get_listening_addresses);
  table.add_async("get_network_stats", ErrorForm::Object, cmd_get_network_stats);
  table.add_async("get_nat_status", ErrorForm::Object, cmd_get_nat_status);
  table.add_async("get_local_discovery", ErrorForm::Object, ipc::as_task<get_local_discovery>);
  table.add_async("set_local_discovery", ErrorForm::Object, cmd_set_local_discovery);
}

}  // namespace ostrel::commands

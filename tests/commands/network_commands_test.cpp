// The network control commands through the dispatcher: starting needs an
// unlocked identity and answers once the service listens (or with why it
// cannot), one service at a time; every command needs a running network and
// reads its arguments after taking the handle; stopping leaves nothing
// running.
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "src/commands/bootstrap/bootstrap_commands.h"
#include "src/commands/network/network_commands.h"
#include "src/db/repositories/settings_repo.h"
#include "src/p2p/swarm.h"
#include "tests/commands/identity_accounts_fixture.h"

// g++ 12 misreads Asio's coroutine frame allocator in test coroutines (a
// false -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::commands {
namespace {

namespace asio = boost::asio;
using ipc::Json;

constexpr const char* kCreateIdentity = R"({"request":{"displayName":"Alice","passphrase":"pw1"}})";

// The identity and account commands' fixture with the network and
// bootstrap commands. Its commands run the runtime only until they answer: a
// running network never runs out of work.
class NetworkCommandsTest : public test::IdentityAccountsFixture {
 protected:
  NetworkCommandsTest() : network_(std::make_shared<NetworkState>(ioc_.get_executor())) {
    register_network_commands(table_);
    register_bootstrap_commands(table_);
    state_.manage(network_, {"networkState", "network"});
  }
  ~NetworkCommandsTest() override {
    // Whatever a test left running is stopped, and must end.
    if (network_->is_running()) ok("stop_network");
    EXPECT_TRUE(runs_dry()) << "tasks still running after the network stopped";
  }

  ipc::Reply call(std::string_view name, std::string_view args = "{}") override {
    std::optional<ipc::Reply> out;
    ipc::Resolver resolve = [&](ipc::Reply r) { out = std::move(r); };
    EXPECT_TRUE(dispatcher_.invoke(name, ipc::RequestBody(Json::parse(args)), resolve)) << name;
    ioc_.restart();
    while (!out && ioc_.run_one_for(std::chrono::seconds(60)) > 0) {
    }
    EXPECT_TRUE(out.has_value()) << name;
    return out.value_or(ipc::Reply{});
  }
  // The error object of a command that must fail.
  Json failure(std::string_view name, std::string_view args = "{}") {
    auto r = call(name, args);
    EXPECT_FALSE(r.ok) << name << " " << args << ": " << r.value.dump();
    return r.value;
  }
  // The types of the events the page received on "ostrel:network".
  std::vector<std::string> network_event_types() const {
    const std::string prefix = std::string(kNetworkEventName) + " ";
    std::vector<std::string> out;
    for (const auto& e : events_seen_)
      if (e.starts_with(prefix)) out.push_back(Json::parse(e.substr(prefix.size())).value("type", ""));
    return out;
  }
  // Runs until every task has ended; false when work remains after 20 s.
  bool runs_dry() {
    ioc_.restart();
    ioc_.run_for(std::chrono::seconds(20));
    return ioc_.stopped();
  }
  // Runs the runtime a while so that events in flight arrive.
  void settle(std::chrono::milliseconds d) {
    ioc_.restart();
    ioc_.run_for(d);
  }
  // Runs `task` to its end on the runtime.
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    asio::co_spawn(ioc_, std::move(task), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out = std::move(v);
    });
    ioc_.restart();
    while (!out && ioc_.run_one_for(std::chrono::seconds(60)) > 0) {
    }
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  }
  // The identity start_network needs, with any 32 secret bytes.
  static NetworkIdentity some_identity() {
    NetworkIdentity id;
    id.is_unlocked = [] { return true; };
    id.network_key = []() -> Result<netstack::IdentityKey> {
      const std::vector<std::uint8_t> seed(32, 7);
      return p2p::keypair_from_secret(seed);
    };
    id.stored_peer_id = [] { return std::optional<std::string>(); };
    return id;
  }

  std::shared_ptr<NetworkState> network_;
};

// Address and peer id arguments: what parses, and the texts of what does not.
TEST(NetworkArguments, AddressesAndPeerIdsParseOrSayWhy) {
  const std::string id = netstack::PeerId::random().to_base58();
  struct Case {
    const char* name;
    std::string text;
    bool peer_id;              // parsed as a peer id, else as a multiaddr
    std::string error_prefix;  // empty: it parses
  };
  const Case cases[] = {
      {"address with a peer id", "/ip4/127.0.0.1/tcp/4001/p2p/" + id, false, ""},
      {"empty address", "", false, ""},
      {"no leading slash", "ip4/127.0.0.1", false, "Invalid multiaddress: invalid multiaddr"},
      {"unknown protocol", "/ipx/1", false, "Invalid multiaddress: invalid multiaddr"},
      {"bad port", "/ip4/127.0.0.1/tcp/70000", false, "Invalid multiaddress: invalid multiaddr"},
      {"peer id", id, true, ""},
      {"empty peer id", "", true, "Invalid peer ID: "},
      {"not base58", "0OIl", true, "Invalid peer ID: "},
      {"base58 but no multihash", "abc", true, "Invalid peer ID: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<AppError> error;
    if (c.peer_id) {
      auto r = parse_peer_id_arg(c.text);
      if (r) EXPECT_EQ(r->to_base58(), c.text);
      else error = r.error();
    } else {
      auto r = parse_multiaddr_arg(c.text);
      if (r) EXPECT_EQ(r->to_string(), c.text);
      else error = r.error();
    }
    EXPECT_EQ(error.has_value(), !c.error_prefix.empty());
    if (error) {
      EXPECT_EQ(error->kind(), ErrorKind::Validation);
      EXPECT_TRUE(error->text().starts_with(c.error_prefix)) << error->text();
    }
  }
}

TEST(NetworkArguments, PublicRelaySettingSplitsAtCommas) {
  using List = std::vector<std::string>;
  const std::pair<const char*, List> cases[] = {
      {"", List{}},
      {" , ,", List{}},
      {"/ip4/1.2.3.4/tcp/4001/p2p/A", List{"/ip4/1.2.3.4/tcp/4001/p2p/A"}},
      {" /ip4/1.2.3.4/tcp/4001/p2p/A ,\t/ip4/5.6.7.8/tcp/4001/p2p/B,", List{"/ip4/1.2.3.4/tcp/4001/p2p/A",
                                                                           "/ip4/5.6.7.8/tcp/4001/p2p/B"}},
  };
  for (const auto& [setting, entries] : cases) {
    SCOPED_TRACE(setting);
    EXPECT_EQ(parse_public_relays(setting), entries);
  }
}

// Each command that needs the network fails with NETWORK_NOT_INITIALIZED
// while it is stopped, before its argument is looked at.
TEST_F(NetworkCommandsTest, commands_need_a_running_network) {
  const std::pair<const char*, const char*> cases[] = {
      {"connect_to_peer", R"({"multiaddr":"no address"})"},
      {"add_bootstrap_node", R"({"multiaddr":"no address"})"},
      {"add_relay_server", R"({"multiaddr":"/ip4/1.2.3.4/tcp/1"})"},
      {"connect_to_public_relays", "{}"},
      {"bootstrap_network", "{}"},
      {"get_connected_peers", "{}"},
      {"get_listening_addresses", "{}"},
      {"get_network_stats", "{}"},
      {"get_nat_status", "{}"},
  };
  for (const auto& [name, args] : cases) {
    SCOPED_TRACE(name);
    const Json e = failure(name, args);
    EXPECT_EQ(e.value("code", ""), "NETWORK_NOT_INITIALIZED");
    EXPECT_EQ(e.value("details", ""), "Network not initialized: Network not initialized");
  }
  // A missing argument is the dispatcher's, before the network is asked.
  EXPECT_EQ(call("connect_to_peer").value,
            Json("invalid args `multiaddr` for command `connect_to_peer`: command connect_to_peer missing required "
                 "key multiaddr"));
  EXPECT_EQ(ok("is_network_running"), Json(false));
  EXPECT_EQ(ok("stop_network"), Json(nullptr));
  EXPECT_EQ(ok("stop_network"), Json(nullptr));
}

TEST_F(NetworkCommandsTest, starting_needs_an_unlocked_identity_even_while_running) {
  Json e = failure("start_network");
  EXPECT_EQ(e.value("code", ""), "IDENTITY_LOCKED");
  EXPECT_EQ(e.value("details", ""), "Identity error: Identity must be unlocked to start network");
  EXPECT_EQ(ok("is_network_running"), Json(false));

  ok("create_identity", kCreateIdentity);
  EXPECT_EQ(ok("start_network"), Json(nullptr));
  ok("lock_identity");
  e = failure("start_network");
  EXPECT_EQ(e.value("code", ""), "IDENTITY_LOCKED");
  EXPECT_EQ(ok("is_network_running"), Json(true));
}

TEST_F(NetworkCommandsTest, a_running_network_answers_and_stops) {
  const std::string peer_id = ok("create_identity", kCreateIdentity)["peerId"];
  EXPECT_EQ(ok("start_network"), Json(nullptr));
  EXPECT_EQ(ok("is_network_running"), Json(true));
  const auto first = network_->get_network_handle();
  ASSERT_TRUE(first);
  // A second start while running builds nothing.
  EXPECT_EQ(ok("start_network"), Json(nullptr));
  EXPECT_TRUE(network_->get_network_handle()->same_service(*first));

  struct Case {
    const char* name;
    const char* args;
    const char* code;
    const char* details;
  };
  const Case refusals[] = {
      {"connect_to_peer", R"({"multiaddr":"no address"})", "VALIDATION_ERROR",
       "Validation error: Invalid multiaddress: invalid multiaddr"},
      {"add_relay_server", R"({"multiaddr":"ip4/1.2.3.4"})", "VALIDATION_ERROR",
       "Validation error: Invalid multiaddress: invalid multiaddr"},
      {"connect_to_peer", R"({"multiaddr":"/ip4/127.0.0.1/tcp/9"})", "NETWORK_ERROR",
       "Network error: Multiaddress must contain peer ID (/p2p/...)"},
      {"add_bootstrap_node", R"({"multiaddr":""})", "NETWORK_ERROR",
       "Network error: Multiaddress must contain peer ID (/p2p/...)"},
      {"add_relay_server", R"({"multiaddr":"/ip4/127.0.0.1/tcp/9"})", "NETWORK_ERROR",
       "Network error: Relay address must contain peer ID (/p2p/...)"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    const Json e = failure(c.name, c.args);
    EXPECT_EQ(e.value("code", ""), c.code);
    EXPECT_EQ(e.value("details", ""), c.details);
  }
  // Neither dial adds a row to the stored bootstrap list.
  EXPECT_EQ(ok("get_bootstrap_nodes"), Json::array());

  EXPECT_EQ(ok("connect_to_public_relays"), Json(nullptr));
  EXPECT_TRUE(ok("get_connected_peers").is_array());
  const Json stats = ok("get_network_stats");
  std::vector<std::string> keys;
  for (auto it = stats.begin(); it != stats.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"connectedPeers", "totalBytesIn", "totalBytesOut", "uptimeSeconds",
                                            "natStatus", "relayAddresses", "externalAddresses"}));
  EXPECT_EQ(ok("get_nat_status"), stats["natStatus"]);
  // Listening started before start_network answered; the addresses follow
  // as the listeners report them.
  for (int i = 0; i < 100 && ok("get_listening_addresses").empty(); ++i) settle(std::chrono::milliseconds(20));
  const Json addresses = ok("get_listening_addresses");
  ASSERT_FALSE(addresses.empty());
  for (const auto& a : addresses) EXPECT_TRUE(a.get<std::string>().ends_with("/p2p/" + peer_id)) << a;

  EXPECT_EQ(ok("stop_network"), Json(nullptr));
  EXPECT_EQ(ok("is_network_running"), Json(false));
  EXPECT_EQ(failure("get_network_stats").value("code", ""), "NETWORK_NOT_INITIALIZED");
  EXPECT_TRUE(runs_dry());
  // The events of the service reached the page, in their JSON form.
  const auto types = network_event_types();
  EXPECT_NE(std::find(types.begin(), types.end(), "listening_on"), types.end());

  // A new start builds a new service.
  EXPECT_EQ(ok("start_network"), Json(nullptr));
  EXPECT_FALSE(network_->get_network_handle()->same_service(*first));
}

// Whether this process holds a UDP socket bound to the mDNS port.
bool holds_mdns_socket() {
  std::set<std::string> inodes;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream udp("/proc/self/net/udp");
  std::string line;
  std::getline(udp, line);  // the heading
  while (std::getline(udp, line)) {
    std::istringstream row(line);
    std::string field, local, inode;
    row >> field >> local;
    for (int i = 2; i <= 9; ++i) row >> inode;
    if (local.ends_with(":14E9") && inodes.contains(inode)) return true;
  }
  return false;
}

// Whether mDNS has an interface to open a socket on here.
bool has_multicast_interface() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (auto* i = list; i != nullptr; i = i->ifa_next)
    if ((i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_MULTICAST)) found = true;
  freeifaddrs(list);
  return found;
}

// Local discovery is on until the account turns it off; the setting is kept
// in the account's store and followed by the next start, and switching it
// off also ends it in a running network.
TEST_F(NetworkCommandsTest, local_discovery_is_kept_and_followed_by_the_next_start) {
  EXPECT_EQ(ok("get_local_discovery"), Json(true));
  EXPECT_EQ(failure("set_local_discovery", R"({"enabled":"no"})"),
            Json("invalid args `enabled` for command `set_local_discovery`: invalid type: string \"no\", expected a boolean"));
  EXPECT_EQ(ok("set_local_discovery", R"({"enabled":false})"), Json(nullptr));
  EXPECT_EQ(ok("get_local_discovery"), Json(false));
  EXPECT_EQ(db::get_setting(*db_, db::kLocalDiscoveryKey).value(), std::optional<std::string>("false"));

  ok("create_identity", kCreateIdentity);
  EXPECT_EQ(ok("start_network"), Json(nullptr));
  for (int i = 0; i < 100 && ok("get_listening_addresses").size() < 2; ++i) settle(std::chrono::milliseconds(20));
  settle(std::chrono::milliseconds(300));
  EXPECT_FALSE(holds_mdns_socket());
  EXPECT_EQ(ok("stop_network"), Json(nullptr));

  EXPECT_EQ(ok("set_local_discovery", R"({"enabled":true})"), Json(nullptr));
  EXPECT_EQ(ok("get_local_discovery"), Json(true));
  EXPECT_EQ(ok("start_network"), Json(nullptr));
  if (!has_multicast_interface()) GTEST_SKIP() << "no multicast interface for mDNS here";
  bool held = false;
  for (int i = 0; i < 250 && !(held = holds_mdns_socket()); ++i) settle(std::chrono::milliseconds(20));
  EXPECT_TRUE(held);
  // Switched off while running: announcing and looking end at once.
  EXPECT_EQ(ok("set_local_discovery", R"({"enabled":false})"), Json(nullptr));
  for (int i = 0; i < 250 && (held = holds_mdns_socket()); ++i) settle(std::chrono::milliseconds(20));
  EXPECT_FALSE(held);
  EXPECT_EQ(ok("is_network_running"), Json(true));
}

// Switching discovery off while a network service is stored but does not
// answer keeps the setting and reports that mDNS could not be stopped.
TEST_F(NetworkCommandsTest, local_discovery_off_reports_a_service_that_could_not_stop_it) {
  auto channel = std::make_shared<p2p::CommandChannel>(ioc_.get_executor());
  channel->close();
  const p2p::NetworkHandle gone(channel);
  network_->store(gone);
  const Json error = failure("set_local_discovery", R"({"enabled":false})");
  EXPECT_EQ(error.value("code", ""), "NETWORK_SERVICE_UNAVAILABLE") << error.dump();
  EXPECT_EQ(ok("get_local_discovery"), Json(false));
  // Turning it on needs no running service's answer.
  EXPECT_EQ(ok("set_local_discovery", R"({"enabled":true})"), Json(nullptr));
  network_->clear_if(gone);
}

// Two starts that overlap leave one service, whose handle is stored: once
// it is stopped nothing is left running.
TEST_F(NetworkCommandsTest, overlapping_starts_build_one_service) {
  ok("create_identity", kCreateIdentity);
  std::vector<ipc::Reply> replies;
  for (int i = 0; i < 2; ++i) {
    ipc::Resolver resolve = [&](ipc::Reply r) { replies.push_back(std::move(r)); };
    EXPECT_TRUE(dispatcher_.invoke("start_network", ipc::RequestBody(Json::object()), resolve));
  }
  ioc_.restart();
  while (replies.size() < 2 && ioc_.run_one_for(std::chrono::seconds(60)) > 0) {
  }
  ASSERT_EQ(replies.size(), 2u);
  for (const auto& r : replies) EXPECT_EQ(r.value, Json(nullptr));
  EXPECT_EQ(ok("stop_network"), Json(nullptr));
  EXPECT_TRUE(runs_dry()) << "a second service was left running";
}

// A service that cannot listen: start_network answers with the failure,
// stores nothing and leaves nothing running; a later start starts afresh.
// While a stopped service has not ended, no second service is built; once
// it has, a start builds one.
TEST_F(NetworkCommandsTest, no_start_while_a_stopped_service_has_not_ended) {
  ok("create_identity", kCreateIdentity);
  auto end = std::make_shared<NetworkState::ServiceEnd>(ioc_.get_executor(), 1);
  network_->set_lingering_end(end);
  const Json e = failure("start_network");
  EXPECT_EQ(e.value("code", ""), "NETWORK_TIMEOUT");
  EXPECT_NE(e.value("details", "").find("The previous network service has not ended yet"), std::string::npos)
      << e.dump();
  EXPECT_EQ(ok("is_network_running"), Json(false));
  end->try_send(boost::system::error_code{});
  EXPECT_EQ(ok("start_network"), Json(nullptr));
  EXPECT_EQ(ok("is_network_running"), Json(true));
  EXPECT_EQ(ok("stop_network"), Json(nullptr));
}

TEST_F(NetworkCommandsTest, a_listen_failure_is_the_answer) {
  asio::ip::tcp::acceptor taken(ioc_, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0));
  p2p::NetworkConfig config;
  config.tcp_port = taken.local_endpoint().port();
  auto started = run(start_network(*network_, app_, ioc_.get_executor(), some_identity(), config));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind(), ErrorKind::Network);
  EXPECT_FALSE(network_->is_running());
  taken.close();
  EXPECT_TRUE(runs_dry());

  auto again = run(start_network(*network_, app_, ioc_.get_executor(), some_identity(), p2p::NetworkConfig{}));
  EXPECT_TRUE(again) << again.error().display();
  EXPECT_TRUE(network_->is_running());
}

// A service whose task ends on its own clears the network state.
TEST_F(NetworkCommandsTest, a_service_that_ended_leaves_the_state_empty) {
  auto started = run(start_network(*network_, app_, ioc_.get_executor(), some_identity(), p2p::NetworkConfig{}));
  ASSERT_TRUE(started);
  auto handle = network_->get_network_handle();
  ASSERT_TRUE(handle);
  auto end = network_->service_end();
  ASSERT_TRUE(end);
  // Shut down through a clone, not through stop_network.
  EXPECT_TRUE(run(handle->shutdown()));
  auto ended = [end]() -> asio::awaitable<bool> {
    auto [ec] = co_await end->async_receive(netstack::use_nothrow);
    co_return !ec;
  };
  EXPECT_TRUE(run(ended()));
  EXPECT_TRUE(runs_dry());
  EXPECT_FALSE(network_->is_running());
  EXPECT_EQ(failure("get_network_stats").value("code", ""), "NETWORK_NOT_INITIALIZED");
}

// A stop that cannot queue Shutdown (the service's channel stays full) fails
// and keeps the handle, so the service can still be stopped later.
TEST(NetworkStop, a_stalled_channel_leaves_the_handle_in_place) {
  asio::io_context io;
  NetworkState state(io.get_executor());
  auto channel = std::make_shared<p2p::CommandChannel>(io.get_executor(), 1);
  const p2p::NetworkHandle handle(channel, std::chrono::milliseconds(20));
  state.store(handle);
  auto stop = [&] {
    std::optional<Result<void>> out;
    asio::co_spawn(io, stop_network(state), [&](std::exception_ptr e, Result<void> r) {
      if (e) std::rethrow_exception(e);
      out = std::move(r);
    });
    io.restart();
    io.run();
    return std::move(out).value();
  };
  // Nobody reads the channel: one queued command fills it.
  asio::co_spawn(io, channel->send(p2p::CommandItem(p2p::cmd::Bootstrap{}, std::nullopt)), asio::detached);
  io.run();

  const auto stalled = stop();
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind(), ErrorKind::NetworkTimeout);
  EXPECT_TRUE(state.is_running());

  // Once the service takes a command, the next stop queues Shutdown.
  io.restart();
  std::optional<p2p::CommandItem> taken;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { taken = co_await channel->receive(); }, asio::detached);
  io.run();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(stop());
  EXPECT_FALSE(state.is_running());
  taken.reset();
  io.restart();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { taken = co_await channel->receive(); }, asio::detached);
  io.run();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(std::holds_alternative<p2p::cmd::Shutdown>(taken->command));
}

// A service that takes its Shutdown but does not end: the stop fails, and
// so does every later stop until the service has ended.
TEST(NetworkStop, a_service_that_does_not_end_fails_the_stop) {
  asio::io_context io;
  NetworkState state(io.get_executor());
  auto channel = std::make_shared<p2p::CommandChannel>(io.get_executor(), 4);
  const p2p::NetworkHandle handle(channel, std::chrono::milliseconds(20));
  auto end = std::make_shared<NetworkState::ServiceEnd>(io.get_executor(), 1);
  state.store(handle, end);
  auto stop = [&] {
    std::optional<Result<void>> out;
    asio::co_spawn(io, stop_network(state, std::chrono::milliseconds(50)), [&](std::exception_ptr e, Result<void> r) {
      if (e) std::rethrow_exception(e);
      out = std::move(r);
    });
    io.restart();
    io.run();
    return std::move(out).value();
  };

  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const auto stuck = stop();
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error().kind(), ErrorKind::NetworkTimeout);
    EXPECT_TRUE(stuck.error().display().starts_with("Network error: The network service did not end within "))
        << stuck.error().display();
    EXPECT_FALSE(state.is_running());
    EXPECT_FALSE(state.previous_service_ended());
  }
  // The Shutdown was queued once, by the first stop.
  std::optional<p2p::CommandItem> taken;
  io.restart();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { taken = co_await channel->receive(); }, asio::detached);
  io.run();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(std::holds_alternative<p2p::cmd::Shutdown>(taken->command));

  EXPECT_TRUE(end->try_send(boost::system::error_code{}));
  EXPECT_TRUE(stop());
  EXPECT_TRUE(state.previous_service_ended());
  EXPECT_TRUE(stop());
}

}  // namespace
}  // namespace ostrel::commands

// Set-up of the shared state, and the whole command table through the
// bridge: every object the commands ask for is registered, the table holds
// exactly the documented commands, and every command with arguments refuses
// a missing or ill-typed one with the dispatcher's text before its body runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/app/deep_link.h"
#include "src/app/fatal_error.h"
#include "src/app/setup.h"
#include "src/commands/network/network_state.h"
#include "src/services/media_service.h"
#include "tests/logging/temp_dir.h"

namespace ostrel::app {
namespace {

namespace fs = std::filesystem;
using ipc::Json;

// A data folder under `root` as the first half of set-up leaves it.
StartupContext context_in(const fs::path& root) {
  // Only folders are made here. The database file and the media folder do not exist yet, so a test
  // that finds them afterwards knows that set-up made them.
  StartupContext c;
  c.app_data_dir = root;
  c.log_dir = root / "logs";
  c.accounts_path = root / "accounts.json";
  c.data_dir = root / "profile-setup";
  c.database_path = c.data_dir / "ostrel.db";
  fs::create_directories(c.log_dir);
  fs::create_directories(c.data_dir);
  return c;
}

// The keys set-up registers for the commands, in their order.
const std::vector<std::string> kStateKeys = {
    "logDir",          "db",          "accountsService",    "identityService", "contactsService",
    "permissionsService", "messagingService", "postsService", "contentSyncService", "feedService",
    "callingService",  "boardService", "mediaService",      "networkState",    std::string(kPendingDeepLinkKey)};

// Starts from bare folders, runs the whole service set-up once and then looks at what it left,
// both in the shared state and on disk.
TEST(ServiceSetup, registers_every_key_in_order_and_creates_the_media_folder) {
  testing::TempDir dir;
  const StartupContext context = context_in(dir.path());
  AppRuntime runtime(2);
  setup_services(runtime, context, nullptr);
  const auto& state = runtime.state();
  std::vector<std::string> keys = state.keys();
  std::vector<std::string> documented;
  // Filtering keeps the registration order and drops keys outside the list, such as "network". The
  // comparison below therefore fails on a missing key, a repeated one or a changed order, but not
  // on an additional key.
  std::copy_if(keys.begin(), keys.end(), std::back_inserter(documented),
               [](const std::string& k) { return std::ranges::find(kStateKeys, k) != kStateKeys.end(); });
  EXPECT_EQ(documented, kStateKeys);
  EXPECT_TRUE(state.contains("network"));
  auto network = state.get<commands::NetworkState>("network");
  ASSERT_TRUE(network);
  // The network state is reachable under two keys, and both have to give the same result;
  // otherwise code using one key would work on a different network from code using the other.
  EXPECT_EQ(network, state.get<commands::NetworkState>("networkState"));
  // Set-up registers the network but does not start it; that is left to a later command.
  EXPECT_FALSE(network->is_running());
  ASSERT_TRUE(state.get<fs::path>("logDir"));
  // The state holds the log folder as a path value, so it is dereferenced and compared by content.
  EXPECT_EQ(*state.get<fs::path>("logDir"), context.log_dir);
  EXPECT_TRUE(state.get<services::MediaService>("mediaService"));
  EXPECT_TRUE(fs::is_directory(context.data_dir / "media"));
  // The context gave only the path, so the file's presence shows that set-up opened the database
  // and thereby created it.
  EXPECT_TRUE(fs::exists(context.database_path));
  // The runtime is stopped while the temporary folder still exists. Locals are destroyed in
  // reverse order, so the folder, declared first, goes last.
  runtime.stop();
}

// Both cases block a path that set-up needs: a folder stands where the database file belongs, or a
// regular file stands where the media folder belongs. Set-up has to give up with a FatalError
// naming the step that failed, not carry on with half of its services.
TEST(ServiceSetup, an_unopenable_database_or_media_folder_ends_the_start) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing; they
    // get what they need from the context.
    void (*spoil)(const StartupContext&);
    const char* message;
  };
  const Case cases[] = {
      {"database path is a folder", [](const StartupContext& c) { fs::create_directories(c.database_path); },
       "Failed to initialize database: "},
      {"media is a file", [](const StartupContext& c) { std::ofstream(c.data_dir / "media") << "x"; },
       "Failed to initialize media storage: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const StartupContext context = context_in(dir.path());
    // The order matters: the context has to make the parent folders first, and the obstacle has to
    // be in place before set-up runs.
    c.spoil(context);
    AppRuntime runtime(2);
    try {
      setup_services(runtime, context, nullptr);
      // Reached only when set-up returns normally. Without this line a start that wrongly
      // succeeded would pass the test, since the checks are in the handler.
      ADD_FAILURE() << "set-up went on";
    } catch (const FatalError& e) {
      // Only the beginning is fixed. The reason after the colon comes from the failure itself, and
      // it is printed when the check fails.
      EXPECT_TRUE(std::string(e.what()).starts_with(c.message)) << e.what();
    }
    // Set-up was cut short by the exception, yet the runtime was already constructed, so it is
    // stopped here as after a good start.
    runtime.stop();
  }
}

// One row of the expected command table. The names are compared with the registered ones, and the
// arguments drive the refusal checks. The order of the arguments matters: the first required key
// is the one an empty body is blamed on, and the first key is the one sent with a wrong type.
struct Command {
  const char* name;
  std::vector<std::pair<const char*, bool>> args;  // key, optional; in extraction order
};

// The command names with their arguments, in the documented order.
const std::vector<Command> kCommands = {
    {"cleanup_logs", {{"maxFiles", false}}},
    {"get_log_path", {}},
    {"export_logs", {}},
    {"save_to_downloads", {{"filename", false}, {"content", false}}},
    {"is_identity_unlocked", {}},
    {"has_identity", {}},
    {"get_identity_info", {}},
    {"get_peer_id", {}},
    {"lock_identity", {}},
    {"create_identity", {{"request", false}}},
    {"unlock_identity", {{"passphrase", false}}},
    {"update_display_name", {{"displayName", false}}},
    {"update_bio", {{"bio", true}}},
    {"update_passphrase_hint", {{"hint", true}}},
    {"list_accounts", {}},
    {"get_account", {{"accountId", false}}},
    {"get_active_account", {}},
    {"has_accounts", {}},
    {"set_active_account", {{"accountId", false}}},
    {"remove_account", {{"accountId", false}, {"deleteData", false}}},
    {"update_account_metadata", {{"accountId", false}, {"displayName", true}, {"bio", true}, {"avatarHash", true}}},
    {"start_network", {}},
    {"stop_network", {}},
    {"is_network_running", {}},
    {"get_connected_peers", {}},
    {"get_listening_addresses", {}},
    {"get_shareable_addresses", {}},
    {"get_network_stats", {}},
    {"get_nat_status", {}},
    {"get_local_discovery", {}},
    {"set_local_discovery", {{"enabled", false}}},
    {"connect_to_peer", {{"multiaddr", false}}},
    {"connect_to_public_relays", {}},
    {"add_relay_server", {{"multiaddr", false}}},
    {"bootstrap_network", {}},
    {"add_bootstrap_node", {{"multiaddr", false}}},
    {"sync_feed", {{"limit", true}}},
    {"get_bootstrap_nodes", {{"enabledOnly", true}}},
    {"get_enabled_bootstrap_addresses", {}},
    {"add_bootstrap_node_config", {{"address", false}, {"name", true}, {"priority", true}}},
    {"update_bootstrap_node", {{"id", false}, {"name", true}, {"isEnabled", true}, {"priority", true}}},
    {"remove_bootstrap_node", {{"id", false}}},
    {"get_contacts", {}},
    {"get_active_contacts", {}},
    {"get_contact", {{"peerId", false}}},
    {"add_contact", {{"peerId", false}, {"publicKey", false}, {"x25519Public", false}, {"displayName", false}, {"avatarHash", true}, {"bio", true}}},
    {"block_contact", {{"peerId", false}}},
    {"unblock_contact", {{"peerId", false}}},
    {"remove_contact", {{"peerId", false}}},
    {"is_contact", {{"peerId", false}}},
    {"is_contact_blocked", {{"peerId", false}}},
    {"request_peer_identity", {{"peerId", false}}},
    {"get_shareable_contact_string", {}},
    {"add_contact_from_string", {{"contactString", false}}},
    {"grant_permission", {{"subjectPeerId", false}, {"capability", false}, {"expiresInSeconds", true}}},
    {"revoke_permission", {{"grantId", false}}},
    {"peer_has_capability", {{"peerId", false}, {"capability", false}}},
    {"we_have_capability", {{"issuerPeerId", false}, {"capability", false}}},
    {"get_granted_permissions", {}},
    {"get_received_permissions", {}},
    {"get_chat_peers", {}},
    {"grant_all_permissions", {{"subjectPeerId", false}}},
    {"send_message", {{"peerId", false}, {"content", false}, {"contentType", true}, {"replyTo", true}}},
    {"edit_message", {{"messageId", false}, {"newContent", false}, {"peerId", false}}},
    {"get_messages", {{"peerId", false}, {"limit", true}, {"beforeTimestamp", true}}},
    {"get_conversations", {}},
    {"mark_conversation_read", {{"peerId", false}}},
    {"get_unread_count", {{"peerId", false}}},
    {"get_total_unread_count", {}},
    {"delete_conversation", {{"peerId", false}}},
    {"clear_conversation_history", {{"peerId", false}}},
    {"start_call", {{"calleePeerId", false}, {"sdp", false}}},
    {"answer_call", {{"callId", false}, {"callerPeerId", false}, {"sdp", false}}},
    {"send_ice_candidate", {{"callId", false}, {"candidate", false}, {"sdpMid", true}, {"sdpMlineIndex", true}}},
    {"hangup_call", {{"callId", false}, {"reason", true}}},
    {"process_offer", {{"callId", false}, {"callerPeerId", false}, {"calleePeerId", false}, {"sdp", false}, {"timestamp", false}, {"signature", false}}},
    {"process_answer", {{"callId", false}, {"callerPeerId", false}, {"calleePeerId", false}, {"sdp", false}, {"timestamp", false}, {"signature", false}}},
    {"process_ice_candidate", {{"params", false}}},
    {"process_hangup", {{"callId", false}, {"senderPeerId", false}, {"reason", false}, {"timestamp", false}, {"signature", false}}},
    {"create_post", {{"contentType", false}, {"contentText", true}, {"visibility", true}}},
    {"update_post", {{"postId", false}, {"contentText", true}}},
    {"delete_post", {{"postId", false}}},
    {"get_post", {{"postId", false}}},
    {"get_my_posts", {{"limit", true}, {"beforeTimestamp", true}}},
    {"get_posts_by_author", {{"authorPeerId", false}, {"limit", true}, {"beforeTimestamp", true}}},
    {"add_post_media", {{"params", false}}},
    {"get_post_media", {{"postId", false}}},
    {"get_feed", {{"limit", true}, {"beforeTimestamp", true}}},
    {"get_wall", {{"authorPeerId", false}, {"limit", true}, {"beforeTimestamp", true}}},
    {"get_wall_preview", {{"perspective", false}, {"limit", true}, {"beforeTimestamp", true}}},
    {"get_wall_visibility_stats", {}},
    {"add_comment", {{"postId", false}, {"content", false}}},
    {"get_comments", {{"postId", false}}},
    {"delete_comment", {{"commentId", false}}},
    {"get_comment_counts", {{"postIds", false}}},
    {"like_post", {{"postId", false}}},
    {"unlike_post", {{"postId", false}}},
    {"get_post_likes", {{"postId", false}}},
    {"get_posts_likes_batch", {{"postIds", false}}},
    {"get_my_liked_posts", {}},
    {"store_media", {{"filePath", false}, {"mimeType", false}}},
    {"store_media_bytes", {{"data", false}, {"mimeType", false}}},
    {"get_media_url", {{"hash", false}}},
    {"has_media", {{"hash", false}}},
    {"get_media_file_type", {{"data", false}}},
    {"preload_missing_media", {}},
    {"generate_rss_feed", {{"config", true}}},
    {"get_peer_rss_feed", {{"peerId", false}, {"maxItems", true}}},
    {"get_rss_feed_url", {}},
    {"fetch_link_preview", {{"url", false}}},
    {"request_content_manifest", {{"peerId", false}, {"limit", true}}},
    {"request_content_manifest_with_cursor", {{"peerId", false}, {"cursor", false}, {"limit", true}}},
    {"request_content_fetch", {{"peerId", false}, {"postId", false}, {"includeMedia", true}}},
    {"get_sync_cursor", {{"peerId", false}}},
    {"sync_with_all_peers", {}},
    {"sync_wall_to_relay", {}},
    {"sync_feed_from_relay", {{"limit", true}}},
    {"fetch_contact_wall_from_relay", {{"authorPeerId", false}, {"sinceLamportClock", true}, {"limit", true}}},
    {"delete_wall_post_on_relay", {{"postId", false}}},
    {"get_communities", {}},
    {"join_community", {{"relayAddress", false}}},
    {"leave_community", {{"relayPeerId", false}}},
    {"get_boards", {{"relayPeerId", false}}},
    {"get_board_posts", {{"relayPeerId", false}, {"boardId", false}, {"limit", true}, {"beforeTimestamp", true}}},
    {"submit_board_post", {{"relayPeerId", false}, {"boardId", false}, {"contentText", false}}},
    {"delete_board_post", {{"relayPeerId", false}, {"postId", false}}},
    {"sync_board", {{"relayPeerId", false}, {"boardId", false}}},
    // Added by the decisions: passphrase change, backups, deletion, account switching, the invite address,
    // an account's photo from its profile.
    {"change_passphrase", {{"currentPassphrase", false}, {"newPassphrase", false}}},
    {"export_identity_backup", {}},
    {"restore_identity_backup", {{"backup", false}, {"passphrase", false}}},
    {"delete_identity", {{"passphrase", false}}},
    {"open_account", {{"accountId", false}}},
    {"open_new_profile", {}},
    {"get_invite_base", {}},
    {"get_account_photo", {{"accountId", false}}},
};

// Gives each test a completely set-up runtime in a temporary folder of its own, and a way to send
// a command through the bridge and wait for the reply. The order of the members is part of the
// design: the context is built from the folder, and the runtime, declared last, is destroyed
// before the folder.
class CommandTableTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, so dir_ is ready when context_in
  // makes its folders. Services are set up in the body, when the runtime exists.
  CommandTableTest() : context_(context_in(dir_.path())), runtime_(2) { setup_services(runtime_, context_, nullptr); }
  // A destructor's body runs before the members are destroyed, so the runtime is stopped while the
  // context and the folder are still there.
  ~CommandTableTest() override { runtime_.stop(); }

  // Turns the bridge's callback into a plain return value: the callback fulfils a promise, and
  // this thread waits on the matching future. This works whether the reply comes at once on this
  // thread or later on another.
  ipc::Reply call(std::string_view name, Json body) {
    // The promise and the counter are held by shared pointers that the callback copies. If the
    // wait below runs out and this function returns, a late reply still finds both alive instead
    // of writing into a dead stack frame.
    auto answer = std::make_shared<std::promise<ipc::Reply>>();
    auto answered = std::make_shared<std::atomic<int>>(0);
    auto future = answer->get_future();
    runtime_.bridge().handle(name, ipc::RequestBody(std::move(body)), ipc::Caller{}, [answer, answered](ipc::Reply r) {
      // Setting a promise twice throws. The atomic counter lets the first reply through, since
      // fetch_add returns 0 just once, and drops later ones.
      if (answered->fetch_add(1) == 0) answer->set_value(std::move(r));
    });
    // The bound turns a command that is not answered into a failure with its name, where a plain
    // get() would hang the whole test program.
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << name << " was not answered";
      // The caller gets a default reply and goes on to its own checks; the test is already marked
      // as failed.
      return {};
    }
    return future.get();
  }

  testing::TempDir dir_;
  StartupContext context_;
  AppRuntime runtime_;
};

// Both lists are sorted because the order of registration is of no interest here. Sorting keeps
// duplicates, so a command listed twice on one side fails just like a missing or a surplus one.
TEST_F(CommandTableTest, holds_exactly_the_documented_commands) {
  std::vector<std::string> expected;
  for (const auto& c : kCommands) expected.emplace_back(c.name);
  std::ranges::sort(expected);
  std::vector<std::string> registered = runtime_.commands().names();
  std::ranges::sort(registered);
  EXPECT_EQ(registered, expected);
  // Guards the table itself. The comparison above still passes when a command is added to or
  // dropped from both sides together; the fixed total of 135 makes such a change a deliberate one.
  EXPECT_EQ(expected.size(), 124u + 11u);
}

// A value no argument of that key takes: the flags get a text, everything
// else a boolean.
Json wrong_value(std::string_view key) {
  // These keys take booleans, so the boolean used for the other keys would be accepted. A new
  // boolean argument that comes first in its command has to be added here, or its command would
  // run instead of being refused.
  for (const char* flag : {"deleteData", "enabledOnly", "isEnabled", "includeMedia", "enabled"}) {
    if (key == flag) return Json("yes");
  }
  // For example, "limit" and "peerId" are both sent as true, which is neither a number nor a text.
  return Json(true);
}

// Sends up to two bad calls per command, one with an empty body and one with a single ill-typed
// argument, and compares the dispatcher's error text. All of them go to the same runtime, so the
// questions at the end can tell whether a refused command left something behind.
TEST_F(CommandTableTest, every_argument_is_refused_missing_and_ill_typed_before_the_body_runs) {
  for (const auto& c : kCommands) {
    SCOPED_TRACE(c.name);
    // Without arguments there is nothing to refuse, and calling such a command here would really
    // run it.
    if (c.args.empty()) continue;
    // The first required key is the one missing from an empty body.
    auto required = std::ranges::find_if(c.args, [](const auto& a) { return !a.second; });
    // Commands whose arguments are all optional, such as sync_feed, accept an empty body, so they
    // skip this half and get just the type check.
    if (required != c.args.end()) {
      const ipc::Reply r = call(c.name, Json::object());
      EXPECT_FALSE(r.ok);
      // The numbered placeholders use the key and the command twice. For get_contact this gives:
      // invalid args `peerId` for command `get_contact`: command get_contact missing required key
      // peerId.
      EXPECT_EQ(r.value, Json(fmt::format("invalid args `{0}` for command `{1}`: command {1} missing required key {0}",
                                          required->first, c.name)));
    }
    // The first argument of the wrong type: the JSON reader's reason. A
    // backup is any JSON value.
    const char* first = c.args.front().first;
    // The check for a missing key has already run for this command; only the type check is left
    // out.
    if (std::string_view(first) == "backup") continue;
    // The nested braces make a JSON object with one key. Later required keys are missing too, yet
    // the error has to name the first one: edit_message with just an ill-typed "messageId" is
    // blamed on that key and not on the absent "newContent". This fixes the order in which
    // arguments are read.
    const ipc::Reply r = call(c.name, Json{{first, wrong_value(first)}});
    EXPECT_FALSE(r.ok);
    // Stops here if the reply is not text, because reading it as a string below would throw.
    ASSERT_TRUE(r.value.is_string()) << r.value.dump();
    const std::string prefix = fmt::format("invalid args `{}` for command `{}`: ", first, c.name);
    EXPECT_TRUE(r.value.get<std::string>().starts_with(prefix)) << r.value.dump();
    // Something has to follow the prefix, but the wording of the JSON reader's reason is left
    // open.
    EXPECT_GT(r.value.get<std::string>().size(), prefix.size());
  }
  // Nothing ran: no identity was made, no account registered.
  EXPECT_EQ(call("has_identity", Json::object()).value, Json(false));
  // An argument-less command still gets a real answer after the long run of refusals, so this also
  // shows that the bridge goes on working.
  EXPECT_EQ(call("has_accounts", Json::object()).value, Json(false));
}

}  // namespace
}  // namespace ostrel::app

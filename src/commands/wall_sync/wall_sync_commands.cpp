#include "src/commands/wall_sync/wall_sync_commands.h"

#include <boost/asio/use_awaitable.hpp>

#include "src/commands/network/network_state.h"
#include "src/commands/network/relay_lookup.h"
#include "src/logging/log.h"
#include "src/services/contacts_service.h"
#include "src/services/posts_service.h"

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

constexpr std::string_view kLog = "ostrel_lib::commands::wall_sync";
constexpr std::string_view kNetworkKey = "networkState";
// Own posts one push sends, newest first.
constexpr std::int64_t kMaxPushedPosts = 500;
constexpr std::uint32_t kDefaultWallLimit = 50;

// The handle and the relay of the moment: the first relay address naming a peer.
struct RelayRoute {
  p2p::NetworkHandle handle;
  netstack::PeerId relay;
};

asio::awaitable<Result<RelayRoute>> find_relay(NetworkState& state) {
  auto handle = state.get_network_handle();
  if (!handle) co_return handle.error();
  auto stats = co_await handle->get_stats();
  if (!stats) co_return stats.error();
  auto relay = find_relay_peer_id(stats->relay_addresses);
  if (!relay) co_return relay.error();
  co_return RelayRoute{std::move(*handle), std::move(*relay)};
}

// The post as a relay keeps it, with its image attachments.
p2p::cmd::SubmitWallPost submission(const netstack::PeerId& relay, const db::PostRecord& post,
                                    const std::vector<db::PostMediaRecord>& media) {
  p2p::cmd::SubmitWallPost s{relay,
                             post.post_id,
                             post.content_type,
                             post.content_text,
                             std::string(db::post_visibility_text(post.visibility)),
                             post.lamport_clock,
                             post.created_at,
                             post.signature,
                             {}};
  for (const auto& m : media) {
    if (m.media_type != "image") continue;
    s.media_items.push_back(
        {m.media_hash, m.media_type, m.mime_type, m.file_name, m.file_size, m.width, m.height, m.sort_order});
  }
  return s;
}

asio::awaitable<CommandResult> sync_wall_to_relay(Call& call) {
  auto state = call.state<NetworkState>(kNetworkKey);
  if (!state) co_return state.error();
  auto posts = call.state<services::PostsService>("postsService");
  if (!posts) co_return posts.error();
  auto route = co_await find_relay(**state);
  if (!route) co_return route.error();
  auto own = (*posts)->get_my_posts(services::PostPage{kMaxPushedPosts, std::nullopt, std::nullopt});
  if (!own) co_return own.error();
  std::uint32_t sent = 0;
  for (const auto& post : *own) {
    // "contacts" posts travel only directly between contacts.
    if (post.visibility != db::PostVisibility::Public) continue;
    auto media = (*posts)->get_post_media(post.post_id);
    auto s = submission(route->relay, post, media ? *media : std::vector<db::PostMediaRecord>{});
    auto done = co_await route->handle.submit_wall_post_to_relay(std::move(s));
    if (!done) co_return done.error();
    ++sent;
  }
  co_return Json(sent);
}

asio::awaitable<CommandResult> sync_feed_from_relay(Call& call) {
  auto state = call.state<NetworkState>(kNetworkKey);
  if (!state) co_return state.error();
  auto contacts = call.state<services::ContactsService>("contactsService");
  if (!contacts) co_return contacts.error();
  auto limit = call.optional_arg<std::uint32_t>("limit");
  if (!limit) co_return limit.error();
  auto route = co_await find_relay(**state);
  if (!route) co_return route.error();
  auto active = (*contacts)->get_active_contacts();
  if (!active) co_return active.error();
  std::uint32_t asked = 0;
  for (const auto& c : *active) {
    auto done = co_await route->handle.get_wall_posts_from_relay(route->relay, c.peer_id, 0,
                                                                 limit->value_or(kDefaultWallLimit));
    if (!done) {
      OSTREL_WARN(kLog, "Failed to request wall posts for {} from relay: {}", c.peer_id, done.error().display());
      continue;
    }
    ++asked;
  }
  co_return Json(asked);
}

asio::awaitable<CommandResult> fetch_contact_wall_from_relay(Call& call) {
  auto state = call.state<NetworkState>(kNetworkKey);
  if (!state) co_return state.error();
  auto author = call.arg<std::string>("authorPeerId");
  if (!author) co_return author.error();
  auto since = call.optional_arg<std::int64_t>("sinceLamportClock");
  if (!since) co_return since.error();
  auto limit = call.optional_arg<std::uint32_t>("limit");
  if (!limit) co_return limit.error();
  auto route = co_await find_relay(**state);
  if (!route) co_return route.error();
  auto done = co_await route->handle.get_wall_posts_from_relay(route->relay, *author, since->value_or(0),
                                                               limit->value_or(kDefaultWallLimit));
  if (!done) co_return done.error();
  co_return Json(nullptr);
}

asio::awaitable<CommandResult> delete_wall_post_on_relay(Call& call) {
  auto state = call.state<NetworkState>(kNetworkKey);
  if (!state) co_return state.error();
  auto post_id = call.arg<std::string>("postId");
  if (!post_id) co_return post_id.error();
  auto route = co_await find_relay(**state);
  if (!route) co_return route.error();
  auto done = co_await route->handle.delete_wall_post_on_relay(route->relay, *post_id);
  if (!done) co_return done.error();
  co_return Json(nullptr);
}

}  // namespace

void register_wall_sync_commands(ipc::CommandTable& table) {
  table.add_async("sync_wall_to_relay", ErrorForm::Object, sync_wall_to_relay);
  table.add_async("sync_feed_from_relay", ErrorForm::Object, sync_feed_from_relay);
  table.add_async("fetch_contact_wall_from_relay", ErrorForm::Object, fetch_contact_wall_from_relay);
  table.add_async("delete_wall_post_on_relay", ErrorForm::Object, delete_wall_post_on_relay);
}

}  // namespace ostrel::commands

/*
 * Lets the user start relay traffic by hand: pushing the own wall, asking for contacts' walls and
 * deleting one post. The handlers look up shared state and arguments, then find_relay resolves the
 * current relay, and a failure on the way becomes the command's error. The push goes through
 * WallRelayQueue and waits there for its turn, while the others talk to the network handle
 * directly. The Call must outlive the coroutine, which uses it by reference.
 */
#include "src/commands/wall_sync/wall_sync_commands.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/commands/network/network_state.h"
#include "src/commands/network/relay_lookup.h"
#include "src/commands/posts/wall_relay_queue.h"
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

// Resolves the route afresh for each command and caches nothing, as the connected relay can change
// between calls. `state` is a reference held across the await, so the caller must keep its owner
// alive.
asio::awaitable<Result<RelayRoute>> find_relay(NetworkState& state) {
  auto handle = state.get_network_handle();
  if (!handle) co_return handle.error();
  auto stats = co_await handle->get_stats();
  if (!stats) co_return stats.error();
  auto relay = find_relay_peer_id(stats->relay_addresses);
  if (!relay) co_return relay.error();
  co_return RelayRoute{std::move(*handle), std::move(*relay)};
}

// The attachment kinds a relay copy lists: those a reader's preloader fetches.
bool relayed_media_kind(std::string_view type) { return type == "image" || type == "video" || type == "audio"; }

// The post as a relay keeps it, with its picture, video and sound attachments.
WallPostSubmission submission(const db::PostRecord& post, const std::vector<db::PostMediaRecord>& media) {
  // Filled by position, so the order must match WallPostSubmission. lamport_clock and created_at
  // have the same type: swapping them would still compile.
  WallPostSubmission s{post.post_id,      post.content_type, post.content_text,
                       std::string(db::post_visibility_text(post.visibility)),
                       post.lamport_clock, post.created_at,   post.signature, {}};
  for (const auto& m : media) {
    // Skipped kinds leave gaps in sort_order: with an image at 0, another kind at 1 and a sound at
    // 2, the copy lists 0 and 2.
    if (!relayed_media_kind(m.media_type)) continue;
    s.media_items.push_back(
        {m.media_hash, m.media_type, m.mime_type, m.file_name, m.file_size, m.width, m.height, m.sort_order});
  }
  return s;
}

// Runs the pushes as one step of the wall relay queue and waits for its end.
asio::awaitable<Result<std::uint32_t>> push_through_queue(std::shared_ptr<WallRelayQueue> queue, WallBatchPosts posts) {
  // Bridges the queue's callback to co_await: async_initiate calls this with a handler that
  // resumes the waiting coroutine.
  auto initiate = [queue](auto handler, WallBatchPosts collect) {
    // Taken before the handler is moved away on the next line.
    auto ex = asio::get_associated_executor(handler);
    // The handler can only be moved, but WallBatchDone is a std::function and needs a copyable
    // callable, hence the shared_ptr.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    queue->push_batch(std::move(collect), [shared, ex](Result<std::uint32_t> r) {
      // `done` may run on the queue's worker, or inside push_batch with the queue's mutex held.
      // Posting resumes the coroutine on its own executor and outside that lock. The handler is
      // used up by the call, so `done` must come once.
      asio::post(ex, [shared, r = std::move(r)]() mutable { std::move(*shared)(std::move(r)); });
    });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<std::uint32_t>)>(
      initiate, asio::use_awaitable, std::move(posts));
}

asio::awaitable<CommandResult> sync_wall_to_relay(Call& call) {
  auto state = call.state<NetworkState>(kNetworkKey);
  if (!state) co_return state.error();
  auto posts = call.state<services::PostsService>("postsService");
  if (!posts) co_return posts.error();
  // The route is not handed on, as the queue looks up the relay again when the step runs. Asking
  // here makes the command fail before it queues anything when no relay is known.
  auto route = co_await find_relay(**state);
  if (!route) co_return route.error();
  auto queue = call.state<WallRelayQueue>("wallRelayQueue");
  if (!queue) co_return queue.error();
  // Read in the queue's turn, behind every step queued before: a deletion
  // queued earlier is not undone. "contacts" posts travel only directly
  // between contacts.
  auto collect = [service = *posts]() -> Result<std::vector<WallPostSubmission>> {
    // Runs later, on the queue's worker, so the lambda holds its own copy of the service pointer.
    auto own = service->get_my_public_posts(kMaxPushedPosts);
    if (!own) return own.error();
    std::vector<WallPostSubmission> batch;
    batch.reserve(own->size());
    for (const auto& post : *own) {
      auto media = service->get_post_media(post.post_id);
      // A failed media read does not stop the batch: the post goes without attachments.
      batch.push_back(submission(post, media ? *media : std::vector<db::PostMediaRecord>{}));
    }
    return batch;
  };
  auto sent = co_await push_through_queue(*queue, std::move(collect));
  if (!sent) co_return sent.error();
  // Counts the posts handed over, without those the queue held back because they may no longer go.
  co_return Json(*sent);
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
  // Counts contacts whose request went through, not posts received.
  std::uint32_t asked = 0;
  for (const auto& c : *active) {
    // From the stored cursor of (relay, author), following has_more.
    auto done = co_await route->handle.follow_wall_on_relay(route->relay, c.peer_id, limit->value_or(kDefaultWallLimit));
    if (!done) {
      OSTREL_WARN(kLog, "Failed to request wall posts for {} from relay: {}", c.peer_id, done.error().display());
      // One contact's failure is logged and the rest are still asked, so with three contacts and
      // one failure the command succeeds with 2.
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
  // Starts at the clock the caller gives, or at 0 without one, whereas sync_feed_from_relay
  // continues from a stored cursor.
  auto done = co_await route->handle.get_wall_posts_from_relay(route->relay, *author, since->value_or(0),
                                                               limit->value_or(kDefaultWallLimit));
  if (!done) co_return done.error();
  // Null tells the caller that the request succeeded; the posts are not part of this answer.
  co_return Json(nullptr);
}

asio::awaitable<CommandResult> delete_wall_post_on_relay(Call& call) {
  auto state = call.state<NetworkState>(kNetworkKey);
  if (!state) co_return state.error();
  auto post_id = call.arg<std::string>("postId");
  if (!post_id) co_return post_id.error();
  auto route = co_await find_relay(**state);
  if (!route) co_return route.error();
  // Bypasses WallRelayQueue: no store row is marked here, the failure goes to the caller instead
  // of waiting for a later step, and the order relative to queued pushes is not kept.
  auto done = co_await route->handle.delete_wall_post_on_relay(route->relay, *post_id);
  if (!done) co_return done.error();
  co_return Json(nullptr);
}

}  // namespace

void register_wall_sync_commands(ipc::CommandTable& table) {
  // These handlers are coroutines already, so they are registered without an as_task adapter.
  table.add_async("sync_wall_to_relay", ErrorForm::Object, sync_wall_to_relay);
  table.add_async("sync_feed_from_relay", ErrorForm::Object, sync_feed_from_relay);
  table.add_async("fetch_contact_wall_from_relay", ErrorForm::Object, fetch_contact_wall_from_relay);
  table.add_async("delete_wall_post_on_relay", ErrorForm::Object, delete_wall_post_on_relay);
}

}  // namespace ostrel::commands

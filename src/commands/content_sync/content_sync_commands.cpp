/*
 * Turns page calls into requests on the network handle, and reads one peer's stored cursor from
 * the content sync service. The request commands read their arguments first, then take the handle,
 * and only then parse a peer id, which fixes the error reported when several things are wrong.
 * Both manifest commands run the same coroutine, told apart by a flag, and the map reader at the
 * top supplies its cursor argument. Requests to a single peer and sync_feed answer null, while
 * asking all peers returns the ids that were asked.
 */
#include "src/commands/content_sync/content_sync_commands.h"

#include "src/commands/network/network_state.h"
#include "src/logging/log.h"
#include "src/services/content_sync_service.h"

// g++ 12 misreads Asio's coroutine frame allocator in some coroutines here
// (a false -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::ipc {

// Replaces the contents of out and stops at the first value that is not an unsigned 64-bit number.
// By then out may hold earlier entries: if the second of two values fails, the first is already
// stored. Callers may use out only when no error is returned.
ArgError ArgReader<std::map<std::string, std::uint64_t>>::read(const Json& v,
                                                               std::map<std::string, std::uint64_t>& out) {
  if (!v.is_object()) return invalid_type(v, "a map");
  out.clear();
  for (const auto& [key, value] : v.items()) {
    std::uint64_t clock = 0;
    // The value is read into a local first, so a failed read adds no key to the map.
    if (auto err = ArgReader<std::uint64_t>::read(value, clock)) return err;
    out[key] = clock;
  }
  return std::nullopt;
}

}  // namespace ostrel::ipc

namespace ostrel::commands {
namespace {

namespace asio = boost::asio;
using ipc::Call;
using ipc::CommandResult;
using ipc::ErrorForm;
using ipc::Json;
using Cursor = std::map<std::string, std::uint64_t>;

// Used when the page gives no limit, and for each peer in cmd_sync_with_all_peers, which takes no
// limit argument.
constexpr std::uint32_t kDefaultManifestLimit = 50;

// The parser's own error is replaced by one fixed message, so all malformed ids read alike to the
// page.
Result<p2p::PeerId> parse_peer(std::string_view text) {
  auto peer = p2p::PeerId::from_base58(text);
  if (!peer) return AppError::invalid_data("Invalid peer ID");
  return std::move(*peer);
}


// Without with_cursor the cursor stays empty, which asks from the start, and a "cursor" argument
// in the call is not looked at. With it, the argument is required.
asio::awaitable<CommandResult> manifest_command(Call& call, bool with_cursor) {
  auto peer_text = call.arg<std::string>("peerId");
  if (!peer_text) co_return peer_text.error();
  Cursor cursor;
  if (with_cursor) {
    auto given = call.arg<Cursor>("cursor");
    if (!given) co_return given.error();
    cursor = std::move(*given);
  }
  auto limit = call.optional_arg<std::uint32_t>("limit");
  if (!limit) co_return limit.error();
  // The handle comes first: a stopped network wins over a bad peer id.
  auto state = call.state<NetworkState>("network");
  if (!state) co_return state.error();
  auto handle = (*state)->get_network_handle();
  if (!handle) co_return handle.error();
  auto peer = parse_peer(*peer_text);
  if (!peer) co_return peer.error();
  // The default replaces only an absent limit: none gives 50, 20 stays 20, and an explicit 0 is
  // passed on as 0.
  auto sent = co_await handle->request_content_manifest(std::move(*peer), std::move(cursor),
                                                        limit->value_or(kDefaultManifestLimit));
  if (!sent) co_return sent.error();
  co_return Json(nullptr);
}

asio::awaitable<CommandResult> cmd_request_content_fetch(Call& call) {
  auto peer_text = call.arg<std::string>("peerId");
  if (!peer_text) co_return peer_text.error();
  auto post_id = call.arg<std::string>("postId");
  if (!post_id) co_return post_id.error();
  auto include_media = call.optional_arg<bool>("includeMedia");
  if (!include_media) co_return include_media.error();
  // The handle comes first: a stopped network wins over a bad peer id.
  auto state = call.state<NetworkState>("network");
  if (!state) co_return state.error();
  auto handle = (*state)->get_network_handle();
  if (!handle) co_return handle.error();
  auto peer = parse_peer(*peer_text);
  if (!peer) co_return peer.error();
  // Media is included unless the page says otherwise; an explicit false is kept.
  auto sent = co_await handle->request_content_fetch(std::move(*peer), std::move(*post_id),
                                                     include_media->value_or(true));
  if (!sent) co_return sent.error();
  co_return Json(nullptr);
}

asio::awaitable<CommandResult> cmd_sync_with_all_peers(Call& call) {
  // The handle comes first: a stopped network wins over a bad peer id.
  auto state = call.state<NetworkState>("network");
  if (!state) co_return state.error();
  auto handle = (*state)->get_network_handle();
  if (!handle) co_return handle.error();
  // The list is a snapshot. A peer that connects while the loop below is waiting is not asked.
  auto peers = co_await handle->get_connected_peers();
  if (!peers) co_return peers.error();
  Json asked = Json::array();
  for (const auto& info : *peers) {
    auto peer = parse_peer(info.peer_id);
    // An id that does not parse ends the command, unlike a failed send, which only skips that
    // peer.
    if (!peer) co_return peer.error();
    // Requests go out one after another, each with a fresh empty cursor. With three peers and a
    // failure on the second, the answer lists the first and the third.
    auto sent = co_await handle->request_content_manifest(std::move(*peer), Cursor{}, kDefaultManifestLimit);
    if (!sent) {
      OSTREL_WARN(kContentSyncCommandsLog, "Failed to request manifest from {}: {}", info.peer_id,
                  sent.error().display());
      continue;
    }
    asked.push_back(info.peer_id);
  }
  co_return asked;
}

// Takes no network handle, so a stopped network does not matter here. The peer id goes to the
// service as text, without being parsed first.
asio::awaitable<CommandResult> cmd_get_sync_cursor(Call& call) {
  auto peer_text = call.arg<std::string>("peerId");
  if (!peer_text) co_return peer_text.error();
  auto service = call.state<services::ContentSyncService>("contentSyncService");
  if (!service) co_return service.error();
  auto cursor = (*service)->load_sync_cursor(*peer_text);
  if (!cursor) co_return cursor.error();
  // This is the form the cursor reader above accepts, so the page can hand the object back to
  // request_content_manifest_with_cursor. An empty cursor gives an empty object.
  Json out = Json::object();
  for (const auto& [author, clock] : *cursor) out[author] = clock;
  co_return out;
}

asio::awaitable<CommandResult> cmd_sync_feed(Call& call) {
  auto limit = call.optional_arg<std::uint32_t>("limit");
  if (!limit) co_return limit.error();
  // The handle comes first: a stopped network wins over a bad peer id.
  auto state = call.state<NetworkState>("network");
  if (!state) co_return state.error();
  auto handle = (*state)->get_network_handle();
  if (!handle) co_return handle.error();
  // No peers are chosen here and none are reported back; the handle gets only the limit.
  auto sent = co_await handle->sync_feed(limit->value_or(kDefaultManifestLimit));
  if (!sent) co_return sent.error();
  co_return Json(nullptr);
}

}  // namespace

void register_content_sync_commands(ipc::CommandTable& table) {
  // The lambdas fix the flag and are not coroutines themselves: they return the awaitable of
  // manifest_command, which keeps its own copy of the flag.
  table.add_async("request_content_manifest", ErrorForm::Object, [](Call& c) { return manifest_command(c, false); });
  table.add_async("request_content_manifest_with_cursor", ErrorForm::Object,
                  [](Call& c) { return manifest_command(c, true); });
  table.add_async("request_content_fetch", ErrorForm::Object, cmd_request_content_fetch);
  table.add_async("get_sync_cursor", ErrorForm::Object, cmd_get_sync_cursor);
  table.add_async("sync_with_all_peers", ErrorForm::Object, cmd_sync_with_all_peers);
  table.add_async("sync_feed", ErrorForm::Object, cmd_sync_feed);
}

}  // namespace ostrel::commands

/*
 * Serves the community and board commands in two ways. The reading commands and leave_community
 * are plain functions that ask BoardService and turn its rows into JSON. Joining, submitting,
 * deleting and syncing are coroutines that take a network handle from NetworkState and wait for
 * the network's answer. Submitting, deleting and syncing share relay_command, which fixes the
 * order of their checks, and they answer null on success, so new posts are seen by calling
 * get_board_posts again.
 */
#include "src/commands/boards/board_commands.h"

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "netstack/core/base58.h"
#include "src/commands/network/network_state.h"
#include "src/p2p/network.h"
#include "src/services/board_service.h"

// g++ 12 misreads Asio's coroutine frame allocator in some coroutines here
// (a false -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::commands {
namespace {

namespace asio = boost::asio;
using ipc::as_task;
using ipc::Call;
using ipc::CommandResult;
using ipc::ErrorForm;
using ipc::Json;
using services::BoardService;

constexpr std::string_view kBoardsKey = "boardService";
constexpr std::string_view kNetworkKey = "networkState";
// Posts one sync_board asks a relay for.
constexpr std::uint32_t kBoardSyncLimit = 50;

// Writes an absent value as JSON null, so the key is present in the object either way.
template <class T>
Json nullable(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json community_json(const db::RelayCommunityRecord& r) {
  Json j = Json::object();
  j["relayPeerId"] = r.relay_peer_id;
  j["relayAddress"] = r.relay_address;
  j["communityName"] = nullable(r.community_name);
  j["joinedAt"] = r.joined_at;
  j["lastSyncAt"] = nullable(r.last_sync_at);
  return j;
}

Json board_json(const db::BoardRecord& r) {
  Json j = Json::object();
  j["boardId"] = r.board_id;
  j["relayPeerId"] = r.relay_peer_id;
  j["name"] = r.name;
  j["description"] = nullable(r.description);
  j["isDefault"] = r.is_default;
  return j;
}

// authorContactName is null here because a post row carries no contact name. get_board_posts fills
// it in afterwards, so the key is there even for authors who are not contacts.
Json board_post_json(const db::BoardPostRecord& r) {
  Json j = Json::object();
  j["postId"] = r.post_id;
  j["boardId"] = r.board_id;
  j["relayPeerId"] = r.relay_peer_id;
  j["authorPeerId"] = r.author_peer_id;
  j["authorDisplayName"] = nullable(r.author_display_name);
  j["authorContactName"] = nullptr;
  j["contentType"] = r.content_type;
  j["contentText"] = nullable(r.content_text);
  j["lamportClock"] = r.lamport_clock;
  j["createdAt"] = r.created_at;
  return j;
}

// Builds the array in row order, one object for each row; no rows give an empty array, not null.
// get_board_posts relies on each object keeping its row's author id.
template <class Row>
Json rows_json(const std::vector<Row>& rows, Json (*one)(const Row&)) {
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(one(r));
  return out;
}

CommandResult get_communities(Call& call) {
  auto boards = call.state<BoardService>(kBoardsKey);
  if (!boards) return boards.error();
  auto rows = (*boards)->list_communities();
  if (!rows) return rows.error();
  return rows_json(*rows, community_json);
}

// Goes to BoardService alone and takes no network handle, so this handler does not need the
// network to be running.
CommandResult leave_community(Call& call) {
  auto boards = call.state<BoardService>(kBoardsKey);
  if (!boards) return boards.error();
  auto relay = call.arg<std::string>("relayPeerId");
  if (!relay) return relay.error();
  if (auto left = (*boards)->leave_community(*relay); !left) return left.error();
  return Json(nullptr);
}

CommandResult get_boards(Call& call) {
  auto boards = call.state<BoardService>(kBoardsKey);
  if (!boards) return boards.error();
  auto relay = call.arg<std::string>("relayPeerId");
  if (!relay) return relay.error();
  auto rows = (*boards)->list_boards(*relay);
  if (!rows) return rows.error();
  return rows_json(*rows, board_json);
}

CommandResult get_board_posts(Call& call) {
  auto boards = call.state<BoardService>(kBoardsKey);
  if (!boards) return boards.error();
  auto relay = call.arg<std::string>("relayPeerId");
  if (!relay) return relay.error();
  auto board = call.arg<std::string>("boardId");
  if (!board) return board.error();
  // A missing limit means 50 posts. A limit that is given is passed on unchanged, with no range
  // check here.
  auto limit = call.optional_arg<std::int64_t>("limit");
  if (!limit) return limit.error();
  // beforeTimestamp and beforeId together mark where the page starts. Each is optional by itself
  // and is passed on empty when left out; nothing here asks for both.
  auto before = call.optional_arg<std::int64_t>("beforeTimestamp");
  if (!before) return before.error();
  auto before_id = call.optional_arg<std::string>("beforeId");
  if (!before_id) return before_id.error();
  auto rows = (*boards)->list_board_posts(*relay, *board, limit->value_or(50), *before, std::move(*before_id));
  if (!rows) return rows.error();
  // A name the relay passes on is the author's own choice; a contact's name is ours.
  std::vector<std::string> authors;
  // One id for each row, repeats included: three posts by one author put that id in the list three
  // times. The lookup below is by id, so repeats do not change the result.
  for (const auto& r : *rows) authors.push_back(r.author_peer_id);
  auto names = (*boards)->contact_names(authors);
  // A failed name lookup fails the whole command, although the posts have been read by then.
  if (!names) return names.error();
  Json out = rows_json(*rows, board_post_json);
  for (auto& j : out) {
    // Only authors found among the contact names are changed; the others keep null.
    // authorDisplayName is left as it was, so the caller gets both names and can tell them apart.
    if (auto it = names->find(j["authorPeerId"].get<std::string>()); it != names->end()) j["authorContactName"] = it->second;
  }
  return out;
}

asio::awaitable<CommandResult> join_community(Call& call) {
  auto state = call.state<NetworkState>(kNetworkKey);
  if (!state) co_return state.error();
  auto text = call.arg<std::string>("relayAddress");
  if (!text) co_return text.error();
  // The handle first: with the network stopped the address is not looked at.
  auto handle = (*state)->get_network_handle();
  if (!handle) co_return handle.error();
  // The parse gives no reason when it fails, so text_fault goes over the same text again to
  // describe the fault.
  auto address = netstack::Multiaddr::from_string(*text);
  if (!address) co_return AppError::network("Invalid address: " + netstack::Multiaddr::text_fault(*text));
  // Both the dial and the join name the relay by its peer id, so an address with only a host and
  // port is refused here, before any traffic.
  auto relay = p2p::first_peer_id(*address);
  if (!relay) co_return AppError::network("Address must contain peer ID (/p2p/...)");
  // Whatever the dial answers, the join goes ahead.
  std::vector<netstack::Multiaddr> dial_addresses;
  dial_addresses.push_back(*address);
  // Awaited even though its answer is dropped, so the join request is made after the dial attempt
  // has ended and not alongside it.
  auto dialled = co_await handle->dial_peer(*relay, std::move(dial_addresses));
  (void)dialled;
  // Takes the address as the caller wrote it, not a text made again from the parsed form.
  auto joined = co_await handle->join_community(*relay, *text);
  if (!joined) co_return joined.error();
  co_return Json(nullptr);
}

// A relay peer id argument, with the decoder's own descriptions of its faults.
Result<netstack::PeerId> parse_relay_peer_id(std::string_view text) {
  constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (kAlphabet.find(text[i]) == std::string_view::npos) {
      return AppError::network(fmt::format(
          "Invalid peer ID: base-58 decode error: provided string contained invalid character {:?} at byte {}",
          text[i], i));
    }
  }
  // The output is limited to 128 bytes. Bad characters were ruled out by the loop above, so a
  // failure here is reported as a text too long for the buffer.
  auto bytes = netstack::base58_decode(text, 2 * 64);
  if (!bytes) return AppError::network("Invalid peer ID: base-58 decode error: buffer provided to decode into was too small");
  // The multihash code (one-byte varints are the only ones a peer id uses).
  if (!bytes->empty() && (*bytes)[0] != netstack::kMultihashIdentity && (*bytes)[0] != netstack::kMultihashSha256) {
    return AppError::network(fmt::format("Invalid peer ID: unsupported multihash code '{}'", (*bytes)[0]));
  }
  // An identity multihash holds the key itself after a code byte and a length byte, hence the 2.
  // One with a longer key than may be inlined gets the same error text as an unknown code, and the
  // code of identity is 0.
  if (bytes->size() > 2 + netstack::kMaxInlineKeySize && (*bytes)[0] == netstack::kMultihashIdentity) {
    return AppError::network("Invalid peer ID: unsupported multihash code '0'");
  }
  // Decides whatever the two checks above let through, such as a wrong length byte. An empty
  // decode also comes here, since it has no first byte to check.
  auto peer = netstack::PeerId::from_bytes(*bytes);
  if (!peer) return AppError::network("Invalid peer ID: invalid multihash");
  return std::move(*peer);
}

// The three relay commands: the handle, then the relay's peer id, then one
// network command whose Ok is the result.
template <class Send>
asio::awaitable<CommandResult> relay_command(Call& call, std::string_view relay_text, Send send) {
  auto state = call.state<NetworkState>(kNetworkKey);
  if (!state) co_return state.error();
  // A stopped network is reported before the peer id is looked at, so a bad id shows up as an
  // error only while there is a handle.
  auto handle = (*state)->get_network_handle();
  if (!handle) co_return handle.error();
  auto relay = parse_relay_peer_id(relay_text);
  if (!relay) co_return relay.error();
  // `send` is called once at most, and the callers' lambdas depend on that because they move their
  // captured arguments out. It gets a reference to the local handle, so its result has to be
  // awaited here, while this frame still holds that handle.
  Result<void> sent = co_await send(*handle, std::move(*relay));
  if (!sent) co_return sent.error();
  co_return Json(nullptr);
}

asio::awaitable<CommandResult> submit_board_post(Call& call) {
  // relay_command fetches this state again. Asking for it here as well puts a missing network
  // state ahead of any argument error.
  auto state = call.state<NetworkState>(kNetworkKey);
  if (!state) co_return state.error();
  auto relay = call.arg<std::string>("relayPeerId");
  if (!relay) co_return relay.error();
  auto board = call.arg<std::string>("boardId");
  if (!board) co_return board.error();
  auto content = call.arg<std::string>("contentText");
  if (!content) co_return content.error();
  // The lambda captures by reference and relay is passed as a view. Both stay valid because this
  // coroutine waits for relay_command to finish before its own locals go.
  co_return co_await relay_command(call, *relay, [&](p2p::NetworkHandle& h, netstack::PeerId peer) {
    return h.submit_board_post(std::move(peer), std::move(*board), std::move(*content));
  });
}

asio::awaitable<CommandResult> delete_board_post(Call& call) {
  auto state = call.state<NetworkState>(kNetworkKey);
  if (!state) co_return state.error();
  auto relay = call.arg<std::string>("relayPeerId");
  if (!relay) co_return relay.error();
  auto post = call.arg<std::string>("postId");
  if (!post) co_return post.error();
  // Only the post id travels with the relay's peer id; the request does not name the board.
  co_return co_await relay_command(call, *relay, [&](p2p::NetworkHandle& h, netstack::PeerId peer) {
    return h.delete_board_post(std::move(peer), std::move(*post));
  });
}

asio::awaitable<CommandResult> sync_board(Call& call) {
  auto state = call.state<NetworkState>(kNetworkKey);
  if (!state) co_return state.error();
  auto relay = call.arg<std::string>("relayPeerId");
  if (!relay) co_return relay.error();
  auto board = call.arg<std::string>("boardId");
  if (!board) co_return board.error();
  // `older`: the page before the oldest cached post, for reading back in time.
  auto older = call.optional_arg<bool>("older");
  if (!older) co_return older.error();
  co_return co_await relay_command(call, *relay, [&](p2p::NetworkHandle& h, netstack::PeerId peer) {
    // Only one of the two calls runs, so board is moved once. The page limit goes with the older
    // posts only; the plain sync passes none and leaves the amount to the network side.
    if (older->value_or(false)) return h.get_older_board_posts(std::move(peer), std::move(*board), kBoardSyncLimit);
    return h.sync_board(std::move(peer), std::move(*board));
  });
}

}  // namespace

// The four network commands are coroutines and are added directly. The four that only use
// BoardService return at once and need as_task around them.
void register_board_commands(ipc::CommandTable& table) {
  table.add_async("join_community", ErrorForm::Object, join_community);
  table.add_async("leave_community", ErrorForm::Object, as_task<leave_community>);
  table.add_async("get_communities", ErrorForm::Object, as_task<get_communities>);
  table.add_async("get_boards", ErrorForm::Object, as_task<get_boards>);
  table.add_async("get_board_posts", ErrorForm::Object, as_task<get_board_posts>);
  table.add_async("submit_board_post", ErrorForm::Object, submit_board_post);
  table.add_async("delete_board_post", ErrorForm::Object, delete_board_post);
  table.add_async("sync_board", ErrorForm::Object, sync_board);
}

}  // namespace ostrel::commands

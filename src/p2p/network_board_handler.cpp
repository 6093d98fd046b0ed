// The board protocol in the network service: the signed requests of the
// board and wall commands, the community probe's follow-up, and every answer
// a relay sends back (the board cache, auto-join, wall posts and the events
// the page hears). This installation is never a relay: inbound board
// requests are refused with "Not a relay server".
#include <algorithm>

#include "src/db/sqlite.h"
#include "src/logging/log.h"
#include "src/logging/log_rate_limiter.h"
#include "src/p2p/network.h"
#include "src/services/board_service.h"
#include "src/services/content_sync_service.h"
#include "src/services/identity_service.h"

// g++ 12 misreads Asio's coroutine frame allocator in some coroutines here
// (a false -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::p2p {
namespace {

namespace rr = netstack::request_response;
namespace br = records::board_response;
constexpr std::string_view kLog = kNetworkLogTarget;

// Boards one list may hold and wall posts one request may ask for.
constexpr std::size_t kMaxBoardsPerList = 1000;
// The two bounds act at different points: this one clamps the limit before a wall request is
// signed, while the board bound above is tested on the answer, where a list of 1001 boards is
// refused whole and not cut down.
constexpr std::uint32_t kMaxWallPostsPerRequest = 1000;

constexpr std::string_view kNotARelay = "Not a relay server";
// A relay's answer to the deletion of a wall post it does not hold.
constexpr std::string_view kNoSuchWallPost = "Wall post not found";

// No valid post, board or peer id is longer: an answer naming a longer one is
// refused.
constexpr std::size_t kMaxIdBytes = records::kMaxRecordIdBytes;

// The answer each request kind expects (response variant index by request
// variant index); Error answers any of them.
constexpr std::size_t kExpectedAnswer[] = {0, 1, 2, 3, 4, 6, 5, 7};
// Both indexes are positions in the variants, and the variants do not run in parallel:
// `submit_wall_post` is request 5 and expects answer 6, `get_wall_posts` is request 6 and expects
// answer 5. Adding or moving an alternative in either variant means changing the table above, this
// index and the tag list in answer_fault together.
constexpr std::size_t kErrorAnswer = 8;

resp::Error error(std::string text) { return resp::Error{std::move(text)}; }

// The first id of an answer that is longer than any valid one.
std::optional<std::string> id_fault(const records::BoardSyncResponse& answer) {
  // Only the first fault is kept; later ids are still visited but change nothing. Answers that
  // carry no id, such as Error, match no branch below and come back without a fault.
  std::optional<std::string> fault;
  auto check = [&](std::string_view what, const std::string& id) {
    // The length is counted in bytes, and an id of exactly kMaxIdBytes passes. The message gives
    // the size and not the id, so the oversized text does not travel on into logs or events.
    if (!fault && id.size() > kMaxIdBytes) fault = fmt::format("{} of {} bytes in an answer", what, id.size());
  };
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, br::BoardList>) {
          for (const auto& b : a.boards) check("a board id", b.board_id);
        } else if constexpr (std::is_same_v<T, br::BoardPosts>) {
          check("a board id", a.board_id);
          for (const auto& p : a.posts) {
            check("a post id", p.post_id);
            check("an author peer id", p.author_peer_id);
          }
        } else if constexpr (std::is_same_v<T, br::WallPosts>) {
          for (const auto& p : a.posts) {
            check("a post id", p.post_id);
            check("an author peer id", p.author_peer_id);
          }
        } else if constexpr (std::is_same_v<T, br::PeerRegistered>) {
          check("a peer id", a.peer_id);
        } else if constexpr (std::is_same_v<T, br::PostAccepted> || std::is_same_v<T, br::PostDeleted> ||
                             std::is_same_v<T, br::WallPostStored> || std::is_same_v<T, br::WallPostDeleted>) {
          check("a post id", a.post_id);
        }
      },
      answer);
  return fault;
}

// Why an answer cannot stand for its request; nothing when it can.
std::optional<std::string> answer_fault(std::size_t request_kind, std::uint32_t limit,
                                        const records::BoardSyncResponse& answer) {
  // request_kind indexes both fixed arrays, so it has to be the index of a real request;
  // send_board_request stores it from request.index(). Error skips the kind test because a relay
  // may refuse any request, but it still runs through the checks below.
  const std::size_t kind = answer.index();
  if (kind != kErrorAnswer && kind != kExpectedAnswer[request_kind]) {
    constexpr std::string_view kRequestTags[] = {"list_boards",      "get_board_posts", "submit_post",
                                                 "register_peer",    "delete_post",     "submit_wall_post",
                                                 "get_wall_posts",   "delete_wall_post"};
    return fmt::format("unexpected answer `{}` to a `{}` request", records::board_response_tag(answer),
                       kRequestTags[request_kind]);
  }
  if (auto* list = std::get_if<br::BoardList>(&answer); list && list->boards.size() > kMaxBoardsPerList) {
    return fmt::format("board list of {} boards, more than {}", list->boards.size(), kMaxBoardsPerList);
  }
  // The count stays 0 for answers that hold no posts, so the limit cannot refuse them. With a
  // limit of 50, a page of 50 posts passes and one of 51 is refused whole, before any post is
  // verified or stored.
  std::size_t posts = 0;
  if (auto* p = std::get_if<br::BoardPosts>(&answer)) posts = p->posts.size();
  if (auto* p = std::get_if<br::WallPosts>(&answer)) posts = p->posts.size();
  if (posts > limit) return fmt::format("{} posts in an answer to a request for at most {}", posts, limit);
  return id_fault(answer);
}

// A signed request for an author's wall posts above a clock.
Result<records::board_request::GetWallPosts> sign_get_wall_posts(services::IdentityService& identity, std::string me,
                                                                  std::string author, std::int64_t since,
                                                                  std::uint32_t limit, std::int64_t now) {
  // The id parameters are moved into the request first, so the signable below has to read them
  // from q. The signature covers the same limit and timestamp that are sent; changing a field of q
  // after signing would leave the signature over other values.
  records::board_request::GetWallPosts q{std::move(me), std::move(author), since, limit, now, {}};
  auto sig = identity.sign_with_identity(
      records::GetWallPostsSignable{q.requester_peer_id, q.author_peer_id, q.since_lamport_clock, q.limit, q.timestamp});
  if (!sig) return sig.error();
  q.signature = std::move(*sig);
  return q;
}

}  // namespace

// Sends one request and remembers what its answer must be checked against: the request kind, the
// post limit and, when more pages may follow, the paging state. The entry is keyed by the id the
// swarm hands back, and an answer whose id has no entry is dropped in handle_board_protocol_event.
// Deletions of wall posts also keep their post id, because the answer or failure has to be
// reported to the content sync service.
void NetworkService::send_board_request(const PeerId& relay, const records::BoardSyncRequest& request,
                                        std::uint32_t limit, std::optional<BoardPaging> paging) {
  auto id = swarm_->behaviour().board.send_request(relay, records::serialize_board_sync_request(request));
  OutstandingBoardRequest sent{request.index(), limit, std::move(paging)};
  if (auto* d = std::get_if<records::board_request::DeleteWallPost>(&request)) sent.deleted_post_id = d->post_id;
  board_requests_[id] = std::move(sent);
}

// Takes the event by value, so the peer ids inside it live in this coroutine's frame. The handlers
// awaited below take the peer by reference and rely on that across their own suspensions.
awaitable<void> NetworkService::handle_board_protocol_event(rr::Event event) {
  auto& behaviour = swarm_->behaviour().board;
  if (auto* r = std::get_if<rr::RequestReceived>(&event)) {
    const std::string peer = r->peer.to_base58();
    // A request of any kind, decodable or not, is refused unread.
    auto refusal = records::serialize_board_sync_response(br::Error{std::string(kNotARelay)});
    if (auto sent = behaviour.send_response(std::move(r->channel), std::move(refusal)); !sent) {
      OSTREL_PEER_DEBUG(kLog, peer, "board-response", "Failed to answer board request from {}: {}", peer,
                        sent.error().message());
    }
    co_return;
  }
  if (auto* r = std::get_if<rr::ResponseReceived>(&event)) {
    auto outstanding = board_requests_.find(r->id);
    if (outstanding == board_requests_.end()) co_return;
    // The entry is moved out and erased before anything is awaited. Each request is thus answered
    // at most once, and no iterator into board_requests_ is used after a suspension, when other
    // work may have changed the map.
    auto sent = std::move(outstanding->second);
    board_requests_.erase(outstanding);
    auto answer = records::read_board_sync_response(r->response);
    if (!answer) {
      co_await handle_board_failure(r->peer, answer.error().message);
      co_return;
    }
    // From here on the answer has the kind its request expects or is an Error, holds no more posts
    // than were asked for and names no overlong id. handle_board_event relies on this and does not
    // test it again.
    if (auto fault = answer_fault(sent.kind, sent.limit, *answer)) {
      co_await handle_board_failure(r->peer, *fault);
      co_return;
    }
    // A deletion the relay confirmed, or whose post it does not hold, is
    // settled; any other refusal leaves it for the next deletion step.
    if (!sent.deleted_post_id.empty() && content_sync_service_) {
      const auto* confirmed = std::get_if<br::WallPostDeleted>(&*answer);
      const auto* refused = std::get_if<br::Error>(&*answer);
      const bool settled = (confirmed && confirmed->post_id == sent.deleted_post_id) ||
                           (refused && refused->error == kNoSuchWallPost);
      if (auto noted = content_sync_service_->answer_relay_deletion(sent.deleted_post_id, settled); !noted) {
        OSTREL_WARN(kLog, "Failed to note the relay's answer to the deletion of {}: {}", sent.deleted_post_id,
                    noted.error().display());
      }
    }
    co_await handle_board_event(r->peer, std::move(*answer), std::move(sent.paging));
    co_return;
  }
  if (auto* f = std::get_if<rr::OutboundFailure>(&event)) {
    // A deletion that did not reach the relay goes with the next deletion step.
    if (auto lost = board_requests_.find(f->id); lost != board_requests_.end()) {
      if (!lost->second.deleted_post_id.empty() && content_sync_service_) {
        if (auto noted = content_sync_service_->answer_relay_deletion(lost->second.deleted_post_id, false); !noted) {
          OSTREL_WARN(kLog, "Failed to note the lost deletion of {}: {}", lost->second.deleted_post_id,
                      noted.error().display());
        }
      }
      board_requests_.erase(lost);
    }
    // The text is copied out as a string because the handler takes it by reference and may suspend
    // while sending its event.
    const std::string failure = f->error.message();
    co_await handle_board_failure(f->peer, failure);
    co_return;
  }
  if (auto* f = std::get_if<rr::InboundFailure>(&event)) {
    OSTREL_PEER_DEBUG(kLog, f->peer.to_base58(), "board-inbound-failure", "Inbound board request from {} failed: {}",
                      f->peer.to_base58(), f->error.message());
  }
}

// Shared end for requests that got no usable answer: transport failures, undecodable answers and
// answers that do not fit their request. It clears what was waiting on the relay and then either
// logs quietly or raises BoardSyncError.
awaitable<void> NetworkService::handle_board_failure(const PeerId& relay, const std::string& failure) {
  const std::string relay_text = relay.to_base58();
  // Both marks are kept per relay and not per request, and both are cleared before the branch. A
  // registration mark left behind would make a later PeerRegistered answer ask for the board list
  // although this join was already reported as failed.
  const bool probed = community_probes_.erase(relay) > 0;
  const bool pending = pending_registrations_.erase(relay) > 0;
  // A probe stays silent; a join the user asked for is told.
  if (probed) {
    OSTREL_DEBUG(kLog, "Relay {} does not support board sync protocol (outbound failure: {})", relay_text,
                 clip_peer_text(failure));
    co_return;
  }
  (void)pending;
  const std::string shown = clip_peer_text(failure);
  OSTREL_PEER_WARN(kLog, relay_text, "board-failure", "Board sync outbound failure to peer {}: {}", relay_text,
                   shown);
  NetworkEvent event = events::BoardSyncError{relay_text, "Failed to reach relay: " + shown};
  co_await send_event(std::move(event));
}

// Acts on one checked answer: updates the cache, sends the page its event and, where paging state
// came along, asks for the next page. The response is a by-value parameter, so the pointers taken
// into it with get_if stay valid across the co_awaits below. Without a board service nothing is
// handled, wall answers included.
awaitable<void> NetworkService::handle_board_event(const PeerId& relay, records::BoardSyncResponse response,
                                                   std::optional<BoardPaging> paging) {
  if (!board_service_) co_return;
  const std::string relay_text = relay.to_base58();
  auto& boards = *board_service_;

  if (auto* list = std::get_if<br::BoardList>(&response)) {
    const std::uint64_t count = list->boards.size();
    // A board list looks the same whether the probe or the user asked for it; an entry in
    // community_probes_ is what tells them apart. The address is copied before the erase, which
    // destroys the element it lives in, and the erase means a second list from this relay takes
    // the ordinary path.
    if (auto probe = community_probes_.find(relay); probe != community_probes_.end()) {
      const std::string address = probe->second;
      community_probes_.erase(probe);
      // A community the user left is not joined again by itself.
      if (auto left = boards.community_left(relay_text); !left || *left) {
        OSTREL_DEBUG(kLog, "Community relay {} was left; not joining it again", relay_text);
        co_return;
      }
      OSTREL_INFO(kLog, "Community relay detected: {} ({} boards) - auto-joining", relay_text, count);
      auto_joined_communities_[relay] = address;
      // The community first: its boards refer to it.
      if (auto joined = boards.record_relay_community(relay_text, address, std::nullopt); !joined) {
        OSTREL_WARN(kLog, "Failed to auto-join community on {}: {}", relay_text, joined.error().display());
      }
      // On the auto-join path a failed write is logged and the remaining steps still run, both
      // events included. The count in those events is the number of boards the relay listed, not
      // the number stored.
      if (auto stored = boards.store_relay_boards(relay_text, list->boards); !stored) {
        OSTREL_WARN(kLog, "Failed to store boards from {}: {}", relay_text, stored.error().display());
      }
      NetworkEvent joined_event = events::CommunityAutoJoined{relay_text, address, std::nullopt, count};
      co_await send_event(std::move(joined_event));
      NetworkEvent listed = events::BoardListReceived{relay_text, count};
      co_await send_event(std::move(listed));
      co_return;
    }
    // For a list that was asked for, a failed write ends here without an event, so
    // BoardListReceived on this path means the boards reached the cache.
    if (auto stored = boards.store_relay_boards(relay_text, list->boards); !stored) {
      OSTREL_WARN(kLog, "Failed to store boards from {}: {}", relay_text, stored.error().display());
      co_return;
    }
    NetworkEvent listed = events::BoardListReceived{relay_text, count};
    co_await send_event(std::move(listed));
    co_return;
  }

  if (auto* page = std::get_if<br::BoardPosts>(&response)) {
    // Only posts whose author's signature holds are cached.
    auto checked = services::check_board_posts(page->posts);
    for (const auto& id : checked.rejected_post_ids) {
      OSTREL_PEER_WARN(kLog, relay_text, "board-post-signature", "Board post {} from relay {} failed verification",
                       clip_peer_text(id), relay_text);
    }
    for (const auto& id : checked.out_of_range_post_ids) {
      OSTREL_PEER_WARN(kLog, relay_text, "board-post-clock", "Board post {} from relay {}: Lamport clock out of range",
                       id, relay_text);
    }
    // A failed write sends no event and also stops paging, so older pages are not fetched on top
    // of one that is missing from the cache.
    if (auto stored = boards.store_board_posts(relay_text, checked.verified); !stored) {
      OSTREL_WARN(kLog, "Failed to store board posts from {}: {}", relay_text, stored.error().display());
      co_return;
    }
    // The event counts the verified posts only: a page of 50 with 3 rejected reports 47. Paging
    // gets the whole page instead, so posts that failed verification still move the position back
    // and a page full of them does not end the sync.
    NetworkEvent received = events::BoardPostsReceived{relay_text, page->board_id, checked.verified.size()};
    co_await send_event(std::move(received));
    if (paging) follow_board_page(relay, *paging, *page);
    co_return;
  }

  if (auto* accepted = std::get_if<br::PostAccepted>(&response)) {
    OSTREL_INFO(kLog, "Board post {} accepted by relay {}", accepted->post_id, relay_text);
    NetworkEvent submitted = events::BoardPostSubmitted{relay_text, accepted->post_id};
    co_await send_event(std::move(submitted));
    co_return;
  }

  if (auto* registered = std::get_if<br::PeerRegistered>(&response)) {
    OSTREL_INFO(kLog, "Registered with relay {} as {}", relay_text, registered->peer_id);
    // The mark set by JoinCommunity is used up here. With it, the join goes on to its second step
    // and asks for the board list, whose answer fills the cache; without it, the registration is
    // only logged.
    if (pending_registrations_.erase(relay) == 0) co_return;
    OSTREL_INFO(kLog, "Registration complete for {}, now requesting board list", relay_text);
    auto request = boards.create_list_boards_request();
    if (!request) {
      OSTREL_WARN(kLog, "Failed to create list boards request after registration: {}", request.error().display());
      co_return;
    }
    send_board_request(relay, std::move(*request));
    co_return;
  }

  if (auto* deleted = std::get_if<br::PostDeleted>(&response)) {
    OSTREL_INFO(kLog, "Board post {} deleted on relay {}", deleted->post_id, relay_text);
    // An own post leaves the cache too; another author's stays.
    if (auto marked = boards.mark_own_board_post_deleted(relay_text, deleted->post_id); !marked) {
      OSTREL_WARN(kLog, "Failed to mark board post {} deleted: {}", deleted->post_id, marked.error().display());
    }
    co_return;
  }

  if (auto* wall = std::get_if<br::WallPosts>(&response)) {
    // The answer itself names no author, so it is taken from the first post. An empty page
    // therefore reports an empty author in both the log line and the event.
    const std::string author = wall->posts.empty() ? std::string() : wall->posts.front().author_peer_id;
    std::size_t media = 0;
    for (const auto& p : wall->posts) media += p.media_items.size();
    OSTREL_INFO(kLog, "Received {} wall posts for author {} from relay {} (has_more: {}, media_items: {})",
                wall->posts.size(), author, relay_text, wall->has_more, media);
    if (!content_sync_service_) {
      OSTREL_WARN(kLog, "Content sync service unavailable, cannot store wall posts from relay");
    } else {
      // The outcomes come back in the order of the posts, one for each. follow_wall_page pairs the
      // two vectors by index to decide how far the cursor may rise.
      const auto stored = store_wall_posts(relay_text, wall->posts);
      if (paging) follow_wall_page(relay, *paging, *wall, stored);
    }
    NetworkEvent received = events::WallPostsReceived{relay_text, author, wall->posts.size()};
    co_await send_event(std::move(received));
    co_return;
  }

  if (auto* stored = std::get_if<br::WallPostStored>(&response)) {
    OSTREL_INFO(kLog, "Wall post {} stored on relay {}", stored->post_id, relay_text);
    NetworkEvent synced = events::WallPostSynced{relay_text, stored->post_id};
    co_await send_event(std::move(synced));
    co_return;
  }

  if (auto* withdrawn = std::get_if<br::WallPostDeleted>(&response)) {
    OSTREL_INFO(kLog, "Wall post {} deleted on relay {}", withdrawn->post_id, relay_text);
    NetworkEvent deleted = events::WallPostDeletedOnRelay{relay_text, withdrawn->post_id};
    co_await send_event(std::move(deleted));
    co_return;
  }

  // Each other alternative has returned above, so Error is the only one left. A new answer kind
  // without its own branch would make std::get throw std::bad_variant_access here.
  const auto& refusal = std::get<br::Error>(response);
  // A probe asks for the board list, so a refusal simply means the relay is not a community relay
  // and is kept from the user. The registration mark is dropped in either case, since a refused
  // join must not go on to list boards.
  const bool probed = community_probes_.erase(relay) > 0;
  pending_registrations_.erase(relay);
  if (probed) {
    OSTREL_DEBUG(kLog, "Relay {} is not a community relay (probe returned error: {})", relay_text,
                 clip_peer_text(refusal.error));
    co_return;
  }
  const std::string shown = clip_peer_text(refusal.error);
  OSTREL_PEER_WARN(kLog, relay_text, "board-error", "Board sync error from {}: {}", relay_text, shown);
  NetworkEvent failed = events::BoardSyncError{relay_text, shown};
  co_await send_event(std::move(failed));
}

// Stores a relay's wall posts through the content sync service and adds their media rows. The
// result holds one entry per post, in the same order. Both services must be present:
// handle_board_event has checked for each of them before calling.
std::vector<Result<services::RemotePostOutcome>> NetworkService::store_wall_posts(
    const std::string& relay_text, const std::vector<records::WallPostData>& posts) {
  // The same checks as a post fetched from its author: a contact's, signed by them.
  std::vector<services::RemotePost> received;
  received.reserve(posts.size());
  for (const auto& p : posts) {
    received.push_back({p.post_id, p.author_peer_id, p.content_type, p.visibility, p.signature, p.content_text,
                        static_cast<std::uint64_t>(p.lamport_clock), p.created_at});
  }
  const auto stored = content_sync_service_->store_remote_posts(received);
  for (std::size_t i = 0; i < posts.size(); ++i) {
    const auto& p = posts[i];
    // A refused post gets no media rows, and the loop goes on, so one bad post does not hold back
    // the others in the answer.
    if (!stored[i]) {
      OSTREL_PEER_WARN(kLog, relay_text, "wall-post", "Failed to store wall post {} from relay: {}", p.post_id,
                       clip_peer_text(stored[i].error().display()));
      continue;
    }
    OSTREL_DEBUG(kLog, "Stored wall post {} from {} via relay", p.post_id, p.author_peer_id);
    // Media rows come with a post this answer inserted or changed, or fill an
    // unchanged post that has none; the list is signed by no one.
    if (p.media_items.empty()) continue;
    // An unchanged post that already has media keeps its rows, so a relay repeating a known post
    // cannot add to them. If the lookup fails the post is skipped as well, since it is not known
    // whether rows exist.
    if (*stored[i] == services::RemotePostOutcome::Unchanged) {
      auto has = board_service_->post_has_media(p.post_id);
      if (!has || *has) continue;
    }
    for (const auto& item : p.media_items) {
      // A failed media row is logged and the next one is tried. It does not alter the post's own
      // outcome, so missing media does not stop the wall cursor from passing the post.
      auto added = board_service_->add_wall_post_media(p.post_id, item);
      if (!added) {
        OSTREL_PEER_WARN(kLog, relay_text, "wall-media", "Failed to store media metadata for post {}: {}", p.post_id,
                         added.error().display());
      } else if (*added) {
        OSTREL_DEBUG(kLog, "Stored media metadata {} for post {} from relay", item.media_hash, p.post_id);
      }
    }
  }
  return stored;
}

// Raises the stored cursor for this author on this relay as far as the page allows, then asks for
// the next page if the relay has more. paging.since is the clock the page was requested above, and
// paging.page counts the pages read so far, starting at 1.
void NetworkService::follow_wall_page(const PeerId& relay, const BoardPaging& paging,
                                      const records::board_response::WallPosts& wall,
                                      const std::vector<Result<services::RemotePostOutcome>>& stored) {
  const std::string relay_text = relay.to_base58();
  // The cursor rises over the author's posts above it, lowest clock first,
  // while each is settled: stored, or refused by our checks of the post.
  std::vector<std::pair<std::int64_t, bool>> listed;
  for (std::size_t i = 0; i < wall.posts.size(); ++i) {
    const auto& p = wall.posts[i];
    // Posts by other authors, or at or below the requested clock, are left out, so a stray post in
    // the answer can neither raise the cursor nor hold it back.
    if (p.author_peer_id != paging.key || p.lamport_clock <= paging.since) continue;
    listed.emplace_back(p.lamport_clock, stored[i] || services::is_refusal_of_post(stored[i].error()));
  }
  // Pairs sort by clock and then with false before true, so when two posts share a clock the
  // unsettled one comes first and stops the walk. From since 10 with 12 settled, 15 unsettled, 15
  // settled and 18 settled, the cursor ends at 12, and the posts at 15 and 18 are asked for again.
  std::sort(listed.begin(), listed.end());
  std::int64_t cursor = paging.since;
  for (const auto& [clock, settled] : listed) {
    if (!settled) break;
    cursor = clock;
  }
  // The cursor is written before has_more is looked at, so the last page counts too. If the write
  // fails paging ends, and no further page is requested from a position that was not stored.
  if (cursor > paging.since) {
    if (auto r = content_sync_service_->raise_relay_wall_cursor(relay_text, paging.key,
                                                                static_cast<std::uint64_t>(cursor));
        !r) {
      OSTREL_WARN(kLog, "Failed to store the wall cursor of {} on relay {}: {}", paging.key, relay_text,
                  r.error().display());
      return;
    }
  }
  if (!wall.has_more) return;
  // Asking again from the same clock would bring the same page, so a relay that keeps saying
  // has_more without progress would be polled on and on. This also ends paging when the lowest new
  // post is unsettled.
  if (cursor <= paging.since) {
    OSTREL_PEER_WARN(kLog, relay_text, "wall-paging", "Wall of {} on relay {} did not advance past {}; paging stopped",
                     paging.key, relay_text, paging.since);
    return;
  }
  // The first page carries number 1, so the chain ends once kMaxFollowedPages pages have been
  // read. The cursor is already stored, and a later request from the cursor picks up there.
  if (paging.page >= kMaxFollowedPages) {
    OSTREL_PEER_INFO(kLog, relay_text, "wall-paging-bound", "Wall of {} on relay {}: {} pages read, the rest waits",
                     paging.key, relay_text, paging.page);
    return;
  }
  // The request starts out as the "no identity" error, which stands when the service is missing or
  // holds no identity. A failed lookup replaces it with its own error, and only a present identity
  // replaces it with a signed request, so the one test below covers all these cases.
  Result<records::board_request::GetWallPosts> request = AppError::identity_not_found("No identity available");
  if (identity_service_) {
    if (auto info = identity_service_->get_identity_info(); !info) {
      request = info.error();
    } else if (*info) {
      request = sign_get_wall_posts(*identity_service_, (*info)->peer_id, paging.key, cursor, paging.limit,
                                    db::unix_now());
    }
  }
  if (!request) {
    OSTREL_WARN(kLog, "Failed to sign wall posts request: {}", request.error().display());
    return;
  }
  // The next page carries its own paging state, which keeps the chain going through
  // handle_board_event. If page 1 was asked for above clock 10 and the cursor rose to 42, page 2
  // is asked for above 42 with the same limit.
  send_board_request(relay, std::move(*request), paging.limit,
                     BoardPaging{paging.key, cursor, std::nullopt, paging.page + 1, paging.limit});
}

// Walks a board backwards in time, one page per answer, until the relay has no more, the last
// sync's position is reached, a page fails to advance or the page bound is hit. Unlike the wall,
// it stores no cursor here.
void NetworkService::follow_board_page(const PeerId& relay, const BoardPaging& paging, const br::BoardPosts& page) {
  if (!page.has_more) return;
  const std::string relay_text = relay.to_base58();
  // The next page lies before the oldest post of this one.
  std::optional<std::pair<std::int64_t, std::string>> oldest;
  for (const auto& p : page.posts) {
    if (p.board_id != paging.key) continue;
    std::pair<std::int64_t, std::string> at{p.created_at, p.post_id};
    // Posts are ordered by creation time and then by post id, which keeps the position exact when
    // several posts share a second: (100, "a") is older than (100, "b").
    if (!oldest || at < *oldest) oldest = std::move(at);
  }
  // The page must reach strictly further back than the position it was asked for. After a request
  // for posts before (100, "b"), an oldest post of (100, "a") advances, while (100, "b") itself
  // does not. A page without a post of this board counts as no advance, even if the relay reports
  // more.
  if (!oldest || (paging.before && !(*oldest < *paging.before))) {
    OSTREL_PEER_WARN(kLog, relay_text, "board-paging", "Board {} on relay {}: a page did not advance; paging stopped",
                     paging.key, relay_text);
    return;
  }
  // Posts from the last sync on are held already.
  if (paging.after && oldest->first <= *paging.after) return;
  if (paging.page >= kMaxFollowedPages) {
    OSTREL_PEER_INFO(kLog, relay_text, "board-paging-bound", "Board {} on relay {}: {} pages read, the rest waits",
                     paging.key, relay_text, paging.page);
    return;
  }
  auto request = board_service_->create_get_board_posts_request(paging.key, std::nullopt, paging.limit, oldest);
  if (!request) {
    OSTREL_WARN(kLog, "Failed to create sync request: {}", request.error().display());
    return;
  }
  // Copying the state keeps `after` at the last sync's position for the whole chain; only the page
  // number and the backward position change from page to page.
  BoardPaging next = paging;
  next.page = paging.page + 1;
  next.before = std::move(oldest);
  send_board_request(relay, std::move(*request), paging.limit, std::move(next));
}

// Signs one of the three wall commands with the local identity and sends it. Ok means the request
// was signed and handed to the swarm; what the relay makes of it arrives later as an event. The
// strings of the command are moved out along the way, so it must not be used again.
NetworkResponse NetworkService::execute_wall_command(NetworkCommand& command) {
  if (!identity_service_) return error("No identity available");
  auto info = identity_service_->get_identity_info();
  if (!info) return error("Identity error: " + info.error().display());
  if (!*info) return error("No identity available");
  // This refers into `info`, which therefore has to outlive the visit below.
  const std::string& me = (*info)->peer_id;
  const std::int64_t now = db::unix_now();
  auto& identity = *identity_service_;
  NetworkResponse r = resp::Ok{};
  std::visit(
      [&](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cmd::SubmitWallPost>) {
          records::board_request::SubmitWallPost q;
          q.author_peer_id = me;
          q.post_id = std::move(c.post_id);
          q.content_type = std::move(c.content_type);
          q.content_text = std::move(c.content_text);
          q.visibility = std::move(c.visibility);
          q.lamport_clock = c.lamport_clock;
          q.created_at = c.created_at;
          q.signature = std::move(c.signature);
          q.timestamp = now;
          q.media_items = std::move(c.media_items);
          // Two signatures are involved: q.signature is the post's own and came with the command,
          // while request_signature covers this submission, the post's signature included.
          // q.signature must therefore be set before signing. The media items are sent but are not
          // among the signed fields.
          auto sig = identity.sign_with_identity(records::WallPostSubmissionSignable{
              q.author_peer_id, q.post_id, q.content_type, q.content_text, q.visibility, q.lamport_clock,
              q.created_at, q.signature, q.timestamp});
          if (!sig) {
            r = error("Failed to sign wall post submission: " + sig.error().display());
            return;
          }
          q.request_signature = std::move(*sig);
          send_board_request(c.relay_peer_id, std::move(q));
        } else if constexpr (std::is_same_v<T, cmd::GetWallPosts>) {
          // The clamped value is the one signed, sent and later checked against the answer: a
          // limit of 5000 becomes 1000, and an answer with 1001 posts is refused.
          const std::uint32_t limit = std::min(c.limit, kMaxWallPostsPerRequest);
          std::int64_t since = c.since_lamport_clock;
          std::optional<BoardPaging> paging;
          // With from_cursor the stored cursor replaces the command's own clock and the paging
          // state lets further pages follow. Otherwise, or without the content sync service, a
          // single page above the given clock is requested. The paging state copies the author id
          // here, before the signing call below moves it away.
          if (c.from_cursor && content_sync_service_) {
            // A cursor that cannot be read starts from the beginning.
            auto cursor = content_sync_service_->load_relay_wall_cursor(c.relay_peer_id.to_base58(), c.author_peer_id);
            since = cursor ? static_cast<std::int64_t>(*cursor) : 0;
            paging = BoardPaging{c.author_peer_id, since, std::nullopt, 1, limit};
          }
          auto q = sign_get_wall_posts(identity, me, std::move(c.author_peer_id), since, limit, now);
          if (!q) {
            r = error("Failed to sign wall posts request: " + q.error().display());
            return;
          }
          send_board_request(c.relay_peer_id, std::move(*q), limit, std::move(paging));
        } else if constexpr (std::is_same_v<T, cmd::DeleteWallPostOnRelay>) {
          records::board_request::DeleteWallPost q{me, std::move(c.post_id), now, {}};
          auto sig = identity.sign_with_identity(records::WallPostDeleteSignable{q.author_peer_id, q.post_id,
                                                                                 q.timestamp});
          if (!sig) {
            r = error("Failed to sign wall post delete request: " + sig.error().display());
            return;
          }
          q.signature = std::move(*sig);
          // send_board_request takes the post id from this request, which is how the relay's
          // answer, or the loss of the request, finds its way back to the content sync service.
          send_board_request(c.relay_peer_id, std::move(q));
        } else {
          r = error(fmt::format("{} is not a wall command", command_name(command)));
        }
      },
      command);
  return r;
}

// Builds and sends the request for one board command, passing wall commands on first. As with
// those, Ok reports only that the request went out; refusals and failures come later as
// BoardSyncError events.
NetworkResponse NetworkService::execute_board_command(NetworkCommand& command) {
  // The wall on a relay is signed here with the local identity: no board service needed.
  if (std::holds_alternative<cmd::SubmitWallPost>(command) || std::holds_alternative<cmd::GetWallPosts>(command) ||
      std::holds_alternative<cmd::DeleteWallPostOnRelay>(command)) {
    return execute_wall_command(command);
  }
  if (!board_service_) return error("Board service unavailable");
  auto& boards = *board_service_;
  NetworkResponse r = resp::Ok{};
  std::visit(
      [&](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cmd::JoinCommunity>) {
          const std::string relay = c.relay_peer_id.to_base58();
          // The community is stored before the relay is contacted. If creating the registration
          // fails afterwards, the command returns an error but the stored community is not removed
          // here.
          if (auto joined = boards.join_relay_community(relay, c.relay_address); !joined) {
            r = error("Failed to join community: " + joined.error().display());
            return;
          }
          auto request = boards.create_register_peer_request();
          if (!request) {
            r = error("Failed to create registration: " + request.error().display());
            return;
          }
          send_board_request(c.relay_peer_id, std::move(*request));
          // The mark makes the relay's PeerRegistered answer continue with the board list. It is
          // set only once the registration has been sent, so a join that failed earlier leaves
          // none behind.
          pending_registrations_.insert(c.relay_peer_id);
        } else if constexpr (std::is_same_v<T, cmd::ListBoards>) {
          auto request = boards.create_list_boards_request();
          if (!request) {
            r = error("Failed to create list boards request: " + request.error().display());
            return;
          }
          send_board_request(c.relay_peer_id, std::move(*request));
        } else if constexpr (std::is_same_v<T, cmd::GetBoardPosts> || std::is_same_v<T, cmd::SyncBoard>) {
          // These defaults are what SyncBoard uses: no time bounds and pages of 50. GetBoardPosts
          // overrides them and leaves `paging` empty, so it reads a single page even if the relay
          // reports more.
          std::optional<std::int64_t> after;
          std::optional<std::pair<std::int64_t, std::string>> before;
          std::optional<BoardPaging> paging;
          std::uint32_t limit = 50;
          std::string board_id = c.board_id;
          std::string_view failure = "Failed to create sync request: ";
          if constexpr (std::is_same_v<T, cmd::GetBoardPosts>) {
            after = c.after_timestamp;
            limit = c.limit;
            failure = "Failed to create get board posts request: ";
            if (c.older) {
              // The page before the oldest cached post; none cached: the newest page.
              auto oldest = boards.oldest_cached_board_post(c.relay_peer_id.to_base58(), c.board_id);
              if (!oldest) {
                r = error(std::string(failure) + oldest.error().display());
                return;
              }
              before = std::move(*oldest);
              // The backward position replaces the lower time bound; keeping both could exclude
              // the very posts older than the cache that were asked for.
              after.reset();
            }
          } else {
            // The newest page (its tombstones reach the cache), then older
            // pages while they are newer than the last sync's newest post.
            // A cursor that cannot be read counts as none.
            std::optional<std::int64_t> synced;
            auto cursor = boards.load_board_sync_cursor(c.relay_peer_id.to_base58(), c.board_id);
            if (cursor) synced = *cursor;
            // The sync position becomes the stopping point in follow_board_page instead of being
            // sent as `after`. With a last position of 500, a page whose oldest post is at 620 is
            // followed by another, and one reaching back to 500 or earlier is the last. Without a
            // position, paging runs until the relay has no more or the page bound is hit. The wall
            // clock field is not used for boards and stays 0.
            paging = BoardPaging{c.board_id, 0, synced, 1, limit};
          }
          auto request = boards.create_get_board_posts_request(std::move(board_id), after, limit, std::move(before));
          if (!request) {
            r = error(std::string(failure) + request.error().display());
            return;
          }
          send_board_request(c.relay_peer_id, std::move(*request), limit, std::move(paging));
        } else if constexpr (std::is_same_v<T, cmd::SubmitBoardPost>) {
          auto request = boards.create_board_post_request(c.board_id, c.content);
          if (!request) {
            r = error("Failed to create board post: " + request.error().display());
            return;
          }
          send_board_request(c.relay_peer_id, std::move(*request));
        } else if constexpr (std::is_same_v<T, cmd::DeleteBoardPost>) {
          // Unlike a wall post deletion, this one is not tracked by post id: if the request is
          // lost, the user gets a BoardSyncError and nothing here sends it again. The cache is
          // changed only when the relay answers PostDeleted.
          auto request = boards.create_delete_board_post_request(c.post_id);
          if (!request) {
            r = error("Failed to create delete request: " + request.error().display());
            return;
          }
          send_board_request(c.relay_peer_id, std::move(*request));
        } else {
          r = error(fmt::format("{} is not a board command", command_name(command)));
        }
      },
      command);
  return r;
}

}  // namespace ostrel::p2p

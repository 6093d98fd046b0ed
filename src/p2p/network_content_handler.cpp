// The content protocol in the network service: requests from peers are
// checked against their sender, handed to the content-sync service and
// answered once; answers to our own requests are matched with the request
// they answer (its kind and post id) and acted on: a checked manifest leads to
// one fetch per wanted post, a fetched post is stored, and the responder's
// sync cursor rises as its posts settle. Lines caused by peers are rate
// limited per peer and never carry post text or signatures.
#include <algorithm>

#include "src/logging/log.h"
#include "src/logging/log_rate_limiter.h"
#include "src/p2p/checks_pool.h"
#include "src/p2p/network.h"
#include "src/records/content_sync_records.h"
#include "src/services/contacts_service.h"
#include "src/services/content_sync_service.h"

// g++ 12 misreads Asio's coroutine frame allocator in some coroutines here
// (a false -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::p2p {
namespace {

namespace rr = netstack::request_response;
using namespace records;
// Links each content answer to the request it belongs to and turns it into checked work. An
// outgoing request goes through the swarm's content behaviour and is recorded in content_requests_
// under the returned id; when its answer or failure arrives, the record tells which path to take.
// A manifest answer opens a round in content_rounds_ before its fetches are sent, and a fetched
// post then ends in settle or fail, either of which may yield a cursor to store. Slow work runs
// through run_checks, while content_checks_in_progress_ decides whether an answer, store or
// deletions task is spawned or awaited in place.
constexpr std::string_view kLog = kNetworkLogTarget;

// What a refusal tells the peer: the error's display text, except that a
// store failure stays on this device.
std::string refusal_text(const AppError& e, const std::string& peer) {
  // The two store kinds are logged here with their detail, because the peer is sent the fixed text
  // and the detail would otherwise be lost.
  if (e.kind() == ErrorKind::Database || e.kind() == ErrorKind::DatabaseString) {
    OSTREL_PEER_WARN(kLog, peer, "content-store", "Store failure while answering {}: {}", peer, e.display());
    return "Internal error";
  }
  return clip_peer_text(e.display());
}

// Fetch requests signed together off the strand.
constexpr std::size_t kFetchRequestsPerPart = 50;
// Pages of deletions one sync follows per peer.
constexpr std::uint32_t kMaxDeletionPagesPerSync = 10;

// A content check's place among those in progress, given back when it ends.
class CheckPlace {
 public:
  // Does not raise the count: spawn_content_check has already done so before the task body starts.
  // A task holding a CheckPlace must therefore be passed through spawn_content_check first, or the
  // count falls one too low.
  explicit CheckPlace(std::size_t& count) : count_(&count) {}
  // A copy would lower the count a second time for one place taken.
  CheckPlace(const CheckPlace&) = delete;
  CheckPlace& operator=(const CheckPlace&) = delete;
  // Runs on each way out of the coroutine, early co_return and exception included, so a refused or
  // failed check also frees its place.
  ~CheckPlace() { --*count_; }

 private:
  std::size_t* count_;
};

// Stores a responder's cursor that its round says is due.
void store_cursor(services::ContentSyncService* sync, const std::string& responder, std::optional<std::uint64_t> clock) {
  // An empty clock means the round has no cursor due yet, so callers can pass the result of settle
  // or fail straight in without testing it.
  if (!sync || !clock) return;
  // A failed write is logged and not retried here; the caller carries on as if the post were dealt
  // with.
  if (auto r = sync->raise_sync_cursor(responder, responder, *clock); !r) {
    OSTREL_WARN(kLog, "Failed to store the sync cursor of {}: {}", responder, r.error().display());
  }
}

}  // namespace

// Ok means that the request was handed to the behaviour, not that the peer answered; the answer
// arrives later through handle_content_event. Unlike sync_feed, this does not look for a manifest
// request already under way.
NetworkResponse NetworkService::request_content_manifest(const PeerId& peer, std::map<std::string, std::uint64_t> cursor,
                                                         std::uint32_t limit) {
  if (!content_sync_service_) return resp::Error{"Content sync service unavailable"};
  // The limit is cut to kMaxManifestPosts rather than refused, so a larger value still gives a
  // valid request.
  auto request = content_sync_service_->create_manifest_request(std::move(cursor),
                                                                std::min(limit, services::kMaxManifestPosts));
  if (!request) return resp::Error{"Failed to create manifest request: " + request.error().display()};
  // The empty optional marks the record as a manifest request. manifest_under_way and
  // handle_content_response tell the kinds apart by it, so a fetch sent this way would have its
  // post answer dropped as unexpected.
  send_content_request(peer, encode_content_request(*request), {});
  return resp::Ok{};
}

NetworkResponse NetworkService::request_content_fetch(const PeerId& peer, std::string post_id, bool include_media) {
  if (!content_sync_service_) return resp::Error{"Content sync service unavailable"};
  auto request = content_sync_service_->create_fetch_request(post_id, include_media);
  if (!request) return resp::Error{"Failed to create content fetch request: " + request.error().display()};
  // The post id goes into the record so that the answer can be compared with it; it is moved only
  // now because create_fetch_request above still needed it.
  send_content_request(peer, encode_content_request(*request), std::move(post_id));
  return resp::Ok{};
}

// Asks each connected contact for its deletions and its manifest. A peer whose cursor or request
// fails is logged and does not stop the others, whereas a failure to read the contacts ends the
// whole call, since nobody could then be told from a stranger.
NetworkResponse NetworkService::sync_feed(std::uint32_t limit) {
  if (!content_sync_service_) return resp::Error{"Content sync service unavailable"};
  limit = std::min(limit, services::kMaxManifestPosts);
  // Only contacts have posts for us; strangers are not asked.
  std::optional<std::set<std::string, std::less<>>> contacts;
  // Without a contacts service the set stays unset and the loop asks all connected peers. An empty
  // set is different: it means there are no active contacts, and then nobody is asked.
  if (contacts_service_) {
    auto active = contacts_service_->get_active_contacts();
    if (!active) return resp::Error{"Failed to read contacts: " + active.error().display()};
    contacts.emplace();
    for (const auto& c : *active) contacts->insert(c.peer_id);
  }
  for (const auto& [peer, info] : connected_peers_) {
    const std::string text = peer.to_base58();
    if (contacts && !contacts->contains(text)) continue;
    // Deletions and manifests are guarded separately, so a manifest round that is still running
    // does not hold back the question for deletions. The count starts at page 1.
    if (!deletions_under_way(peer)) send_deletions_request(peer, 1);
    if (manifest_under_way(peer)) continue;
    auto cursor = content_sync_service_->load_sync_cursor(text);
    if (!cursor) {
      OSTREL_WARN(kLog, "Failed to load sync cursor for {}: {}", text, cursor.error().display());
      // An unreadable cursor is replaced by an empty one, so the peer is still asked, just without
      // any position to continue from.
      cursor = records::CursorMap{};
    }
    auto request = content_sync_service_->create_manifest_request(std::move(*cursor), limit);
    if (!request) {
      OSTREL_WARN(kLog, "Failed to create manifest request for {}: {}", text, request.error().display());
      continue;
    }
    send_content_request(peer, encode_content_request(*request), {});
  }
  return resp::Ok{};
}

// A manifest is under way in two phases: while its request waits for an answer, and afterwards
// while the round it opened is busy with fetches. The record is erased when the answer comes, so
// the first test is needed to cover the second phase.
bool NetworkService::manifest_under_way(const PeerId& peer) const {
  if (content_rounds_.busy(peer.to_base58())) return true;
  // A record with neither a fetched post nor a deletions pair is a manifest request; a pending
  // single fetch does not count.
  return std::any_of(content_requests_.begin(), content_requests_.end(), [&](const auto& r) {
    return r.second.peer == peer && !r.second.fetched_post && !r.second.deletions;
  });
}

// True from the sending of a page until its answer or failure removes the record. While the answer
// is being processed it is false again.
bool NetworkService::deletions_under_way(const PeerId& peer) const {
  return std::any_of(content_requests_.begin(), content_requests_.end(),
                     [&](const auto& r) { return r.second.peer == peer && r.second.deletions; });
}

// Returns at once; the work goes on in a spawned coroutine, and a failure there shows up as a log
// line, not as a result.
void NetworkService::pull_from_contact(const PeerId& peer) {
  if (!contacts_service_ || !content_sync_service_) return;
  swarm_->swarm().spawn(pull_contact_content(peer), "contact content pull");
}

// Takes the peer by value because the coroutine is spawned and outlives the caller's reference.
// Both requests are built in one step away from the loop, then the state is looked at again before
// anything is sent.
awaitable<void> NetworkService::pull_contact_content(PeerId peer) {
  struct Pull {
    std::vector<std::uint8_t> manifest, deletions;
    std::uint64_t since = 0;
  };
  const std::string text = peer.to_base58();
  // The store is read and the requests signed beside the loop.
  auto build = [contacts = contacts_service_, sync = content_sync_service_,
                &text]() -> Result<std::optional<Pull>> {
    // Any error ends the build, so either both requests are ready or neither is sent. The service
    // handles are copied into the lambda, while text may be held by reference because this
    // coroutine's frame stays alive until run_checks finishes.
    auto contact = contacts->get_contact(text);
    if (!contact) return contact.error();
    // An unknown or blocked contact is no error: the empty optional ends the pull without a log
    // line.
    if (!*contact || (*contact)->is_blocked) return std::nullopt;
    auto cursor = sync->load_sync_cursor(text);
    if (!cursor) return cursor.error();
    auto manifest = sync->create_manifest_request(std::move(*cursor), services::kMaxManifestPosts);
    if (!manifest) return manifest.error();
    auto since = sync->load_deletions_cursor(text);
    if (!since) return since.error();
    auto deletions = sync->create_deletions_request(*since);
    if (!deletions) return deletions.error();
    // The deletions cursor travels with the request it was built from, since the answer is later
    // measured against exactly this value.
    return Pull{encode_content_request(*manifest), encode_content_request(*deletions), *since};
  };
  auto pull = co_await run_checks(std::move(build));
  if (!pull) {
    OSTREL_WARN(kLog, "No content pull from {}: {}", text, pull.error().display());
    co_return;
  }
  // The peer may have disconnected while the requests were being built, so the connection is
  // tested after the wait and not before it.
  if (!*pull || !connected_peers_.contains(peer)) co_return;
  // A pull already under way (the page's, meanwhile) is not asked twice.
  if (!manifest_under_way(peer)) send_content_request(peer, std::move((*pull)->manifest), {});
  if (!deletions_under_way(peer)) {
    const auto id = swarm_->behaviour().content.send_request(peer, std::move((*pull)->deletions));
    // Records page 1 and the starting cursor. This path does not use send_deletions_request, which
    // would read the store and sign on the loop.
    content_requests_.insert_or_assign(id, OutboundContentRequest{peer, std::nullopt, std::pair(1u, (*pull)->since)});
  }
}

// Serves manifest and fetch requests; the deletions field stays empty, because a record with that
// field set is handled as a deletions answer before the other kinds are looked at.
void NetworkService::send_content_request(const PeerId& peer, std::vector<std::uint8_t> request,
                                          std::optional<std::string> fetched_post) {
  const auto id = swarm_->behaviour().content.send_request(peer, std::move(request));
  content_requests_.insert_or_assign(id, OutboundContentRequest{peer, std::move(fetched_post), std::nullopt});
}

// Reads the cursor from the store for each page, so a following page starts from what is stored by
// then. On a failure nothing is sent or recorded, and deletions_under_way stays false for this
// peer.
void NetworkService::send_deletions_request(const PeerId& peer, std::uint32_t page) {
  const std::string text = peer.to_base58();
  auto since = content_sync_service_->load_deletions_cursor(text);
  if (!since) {
    OSTREL_WARN(kLog, "Failed to load the deletions cursor of {}: {}", text, since.error().display());
    return;
  }
  auto request = content_sync_service_->create_deletions_request(*since);
  if (!request) {
    OSTREL_WARN(kLog, "Failed to create deletions request for {}: {}", text, request.error().display());
    return;
  }
  const auto id = swarm_->behaviour().content.send_request(peer, encode_content_request(*request));
  // The page number and the cursor asked from are kept for handle_content_deletions, which uses
  // them to decide whether to follow another page.
  content_requests_.insert_or_assign(id, OutboundContentRequest{peer, std::nullopt, std::pair(page, *since)});
}

awaitable<void> NetworkService::handle_content_event(rr::Event event) {
  if (auto* r = std::get_if<rr::RequestReceived>(&event)) {
    OSTREL_PEER_DEBUG(kLog, r->peer.to_base58(), "content-request", "Received content sync request from {}",
                      r->peer.to_base58());
    // Creating the coroutine does not run it yet: the body starts when it is spawned or awaited,
    // after its place has been counted.
    auto answer = answer_content_request(r->peer, std::move(r->request), std::move(r->channel));
    // With no place free the same task is awaited here, so the event's caller waits for it. Load
    // is thus slowed down rather than dropped.
    if (!spawn_content_check(answer, "content answer")) co_await std::move(answer);
    co_return;
  }
  if (auto* r = std::get_if<rr::ResponseReceived>(&event)) {
    OSTREL_PEER_DEBUG(kLog, r->peer.to_base58(), "content-response", "Received content sync response from {}",
                      r->peer.to_base58());
    co_await handle_content_response(r->peer, r->id, r->response);
    co_return;
  }
  if (auto* f = std::get_if<rr::OutboundFailure>(&event)) {
    OSTREL_PEER_DEBUG(kLog, f->peer.to_base58(), "content-failure", "Content request to {} failed: {}",
                      f->peer.to_base58(), f->error.message());
    content_request_failed(f->id);
  }
  // Inbound failures and sent responses need nothing more.
}

// A failed fetch must be reported to its round, or that post would stay open there. Manifest and
// deletions requests only lose their record, which lets the next sync ask again.
void NetworkService::content_request_failed(rr::RequestId id) {
  auto it = content_requests_.find(id);
  if (it == content_requests_.end()) return;
  if (it->second.fetched_post) {
    const std::string text = it->second.peer.to_base58();
    store_cursor(content_sync_service_.get(), text, content_rounds_.fail(text, *it->second.fetched_post));
  }
  content_requests_.erase(it);
}

// Takes the task by reference and moves from it only on success, so that after false the caller
// still owns it and must await it.
bool NetworkService::spawn_content_check(awaitable<void>& task, const char* name) {
  // Each task gives its place back when it ends.
  if (content_checks_in_progress_++ >= kMaxContentChecksInProgress) return false;
  swarm_->swarm().spawn(std::move(task), name);
  return true;
}

// Parameters are held by value since the task may outlive the event. The order is: decode, require
// a service, compare the claimed requester with the connection's peer, and only then start the
// store work.
awaitable<void> NetworkService::answer_content_request(PeerId peer, netstack::Bytes bytes,
                                                       rr::ResponseChannel channel) {
  const CheckPlace place(content_checks_in_progress_);
  auto& behaviour = swarm_->behaviour().content;
  const std::string text = peer.to_base58();
  auto decoded = decode_content_request(bytes);
  if (!decoded) {
    // A request that does not decode gets no answer.
    OSTREL_PEER_DEBUG(kLog, text, "content-malformed", "Undecodable content request from {}: {}", text,
                      clip_peer_text(decoded.error().message));
    behaviour.refuse(std::move(channel), rr::Error::malformed);
    co_return;
  }
  // Moves the channel out, so it may be called once; each path that calls it ends right after. The
  // summary is taken for the log line, which is written only if a real answer could not be sent,
  // not for a lost error reply.
  auto reply = [&](ContentSyncResponse response, std::string_view what) {
    const bool error = std::holds_alternative<content_response::Error>(response);
    const auto summary = content_response_summary(response);
    if (!behaviour.send_response(std::move(channel), encode_content_response(response)) && !error) {
      OSTREL_PEER_WARN(kLog, text, "content-send", "Failed to send {} response: {}", what, summary);
    }
  };
  if (!content_sync_service_) {
    reply(content_response::Error{"Content sync service unavailable"}, "");
    co_return;
  }
  // Refers into the decoded request and must not be used once that is moved into the check below.
  const std::string& requester = std::visit([](const auto& r) -> const std::string& { return r.requester_peer_id; },
                                             *decoded);
  // The id inside the request is the peer's own claim; it has to equal the id of the connection,
  // or one peer could ask in the name of another.
  if (requester != text) {
    reply(content_response::Error{"requester_peer_id mismatch"}, "");
    co_return;
  }
  // Noted before the request is moved away, since both the refusal line and the answer's label
  // still need it.
  const bool fetch = std::holds_alternative<content_request::FetchPost>(*decoded);
  auto sync = content_sync_service_;
  // Owns the request and a handle to the service, so it depends on nothing in the network service
  // while it runs off the strand. The three handlers return different types, which the visitor
  // brings together as one ContentSyncResponse.
  auto check = [sync, request = std::move(*decoded)]() -> Result<ContentSyncResponse> {
    return std::visit(
        [&](const auto& r) -> Result<ContentSyncResponse> {
          using T = std::decay_t<decltype(r)>;
          auto answer = [&] {
            if constexpr (std::is_same_v<T, content_request::FetchPost>) return sync->handle_fetch_request(r);
            else if constexpr (std::is_same_v<T, content_request::Deletions>) return sync->handle_deletions_request(r);
            else return sync->handle_manifest_request(r);
          }();
          if (!answer) return answer.error();
          return ContentSyncResponse(std::move(*answer));
        },
        request);
  };
  auto answer = co_await run_checks(std::move(check));
  if (!answer) {
    // Refused manifest and deletions requests are answered with the error too, but without this
    // line.
    if (fetch) {
      OSTREL_PEER_WARN(kLog, text, "content-fetch-refused", "Failed to process fetch request from {}: {}", text,
                       clip_peer_text(answer.error().display()));
    }
    reply(content_response::Error{refusal_text(answer.error(), text)}, "");
    co_return;
  }
  const std::string_view what = fetch                                                         ? "fetch post"
                                : std::holds_alternative<content_response::Deletions>(*answer) ? "deletions"
                                                                                               : "content manifest";
  reply(std::move(*answer), what);
}

// May take references because its caller awaits it in place; the tasks it may spawn receive their
// own copies.
awaitable<void> NetworkService::handle_content_response(const PeerId& peer, rr::RequestId id,
                                                        const netstack::Bytes& bytes) {
  auto sent = content_requests_.find(id);
  if (sent == content_requests_.end()) co_return;  // not a request of ours
  // What is needed is taken out before the erase, which invalidates the iterator. Erasing first
  // also means that a second answer with the same id finds nothing and is ignored.
  const std::optional<std::string> fetched_post = std::move(sent->second.fetched_post);
  const auto deletions = sent->second.deletions;
  content_requests_.erase(sent);
  const std::string text = peer.to_base58();
  if (deletions) {
    // A peer without deletions (an older reader, a refusal) is skipped quietly.
    if (!content_sync_service_) co_return;
    auto decoded = decode_content_response(bytes);
    if (!decoded || !std::holds_alternative<content_response::Deletions>(*decoded)) {
      OSTREL_PEER_DEBUG(kLog, text, "content-deletions", "No deletions from {}", text);
      co_return;
    }
    // Moved into the task, which may outlive this decoded answer. The pair holds the page first
    // and the cursor asked from second.
    auto& d = std::get<content_response::Deletions>(*decoded);
    auto check = handle_content_deletions(peer, std::move(d), deletions->first, deletions->second);
    if (!spawn_content_check(check, "content deletions")) co_await std::move(check);
    co_return;
  }
  // Reports a fetched post as failed to its round. For a manifest request it does nothing, so the
  // early exits below can call it for either kind.
  auto unsettled = [&] {
    if (fetched_post) store_cursor(content_sync_service_.get(), text, content_rounds_.fail(text, *fetched_post));
  };
  if (!content_sync_service_) co_return unsettled();

  auto decoded = decode_content_response(bytes);
  if (!decoded) {
    OSTREL_PEER_DEBUG(kLog, text, "content-malformed", "Undecodable content response from {}: {}", text,
                      clip_peer_text(decoded.error().message));
    co_return unsettled();
  }
  if (auto* e = std::get_if<content_response::Error>(&*decoded)) {
    OSTREL_PEER_WARN(kLog, text, "content-error", "Content sync error from {}: {}", text, clip_peer_text(e->error));
    // "Post <id> not found" settles the post; any other refusal does not.
    if (fetched_post && e->error == "Not found: Post " + *fetched_post + " not found") {
      co_await settle_fetched_post(peer, *fetched_post);
    } else {
      unsettled();
    }
    co_return;
  }
  // The answer must be the variant its request asks for.
  const bool manifest = std::holds_alternative<content_response::Manifest>(*decoded);
  const bool post_answer = std::holds_alternative<content_response::Post>(*decoded);
  // Deletions were dealt with above, so two kinds remain: a fetch must bring a post, and a request
  // without a post id must bring a manifest. Past this test a post answer implies that
  // fetched_post has a value.
  if (fetched_post ? !post_answer : !manifest) {
    OSTREL_PEER_DEBUG(kLog, text, "content-variant", "Unexpected {} answer from {}", content_response_tag(*decoded),
                      text);
    co_return unsettled();
  }
  if (manifest) {
    co_await handle_content_manifest(peer, std::get<content_response::Manifest>(*decoded));
    co_return;
  }

  auto& post = std::get<content_response::Post>(*decoded);
  OSTREL_PEER_INFO(kLog, text, "content-post", "Received post {} from {}", clip_peer_text(post.post_id), text);
  if (post.post_id != *fetched_post) {
    OSTREL_PEER_WARN(kLog, text, "content-post-id", "Post {} from {} answers a request for {}; dropped",
                     clip_peer_text(post.post_id), text, clip_peer_text(*fetched_post));
    // The id that was asked for fails, not the one received: if a1 was requested and b2 came, the
    // round hears about a1.
    co_return unsettled();
  }
  if (post.author_peer_id != text) {
    OSTREL_PEER_WARN(kLog, text, "content-author", "Post author mismatch: expected {}, got {}", text,
                     clip_peer_text(post.author_peer_id));
    // Settled rather than failed: a post with a foreign author is dropped for good and does not
    // hold the cursor back.
    co_await settle_fetched_post(peer, post.post_id);
    co_return;
  }
  // The signature check and the store run off the strand.
  auto store = store_fetched_post(peer, std::move(post));
  if (!spawn_content_check(store, "content store")) co_await std::move(store);
}

// Stores one post and tells its round the outcome. A refusal of the post itself settles it, while
// another store error leaves it unsettled.
awaitable<void> NetworkService::store_fetched_post(PeerId peer, content_response::Post post) {
  const CheckPlace place(content_checks_in_progress_);
  const std::string text = peer.to_base58();
  const std::uint64_t received = post.lamport_clock;
  auto sync = content_sync_service_;
  auto unsettled = [&] { store_cursor(content_sync_service_.get(), text, content_rounds_.fail(text, post.post_id)); };
  // The listed media are looked up here, on the service's side, and copied into the lambda, so
  // content_rounds_ is not touched off the strand.
  auto check = [sync, remote = services::remote_post_of(post), media = content_rounds_.listed_media(text, post.post_id)] {
    return sync->store_remote_post(remote, media);
  };
  auto stored = co_await run_checks(std::move(check));
  if (!stored) {
    OSTREL_PEER_WARN(kLog, text, "content-store", "Failed to store remote post {}: {}", clip_peer_text(post.post_id),
                     clip_peer_text(stored.error().display()));
    if (services::is_refusal_of_post(stored.error())) {
      co_await settle_fetched_post(peer, post.post_id);
    } else {
      unsettled();
    }
    NetworkEvent ev = events::ContentSyncError{text, clip_peer_text(stored.error().display())};
    co_await send_event(std::move(ev));
    co_return;
  }
  OSTREL_PEER_INFO(kLog, text, "content-stored", "Stored remote post {} from {}", clip_peer_text(post.post_id), text);
  // An answer older than the listed version leaves the post to the next sync.
  if (received >= content_rounds_.listed_clock(text, post.post_id).value_or(0)) {
    // Example: with version 7 listed, an answer at clock 7 or 9 settles the post, and one at 5 is
    // stored but counts as failed. A post that no round lists compares with 0 and so settles.
    co_await settle_fetched_post(peer, post.post_id);
  } else {
    unsettled();
  }
  NetworkEvent ev = events::ContentFetched{text, post.post_id};
  co_await send_event(std::move(ev));
}

awaitable<void> NetworkService::handle_content_deletions(PeerId peer, content_response::Deletions d,
                                                         std::uint32_t page, std::uint64_t since) {
  const CheckPlace place(content_checks_in_progress_);
  const std::string text = peer.to_base58();
  if (d.responder_peer_id != text) {
    OSTREL_PEER_WARN(kLog, text, "content-responder", "Deletions responder mismatch: expected {}, got {}", text,
                     clip_peer_text(d.responder_peer_id));
    co_return;
  }
  // Read before the answer is moved into the check.
  const bool more = d.has_more;
  auto sync = content_sync_service_;
  auto check = [sync, answer = std::move(d)] { return sync->handle_deletions_response(answer); };
  auto checked = co_await run_checks(std::move(check));
  if (!checked) {
    OSTREL_PEER_WARN(kLog, text, "content-deletions", "Failed to process deletions from {}: {}", text,
                     clip_peer_text(checked.error().display()));
    // A failed check also ends the paging, since there is no new highest value to continue from.
    co_return;
  }
  for (auto& post_id : checked->deleted_post_ids) {
    OSTREL_PEER_INFO(kLog, text, "content-deleted", "Post {} deleted by its author {}", clip_peer_text(post_id), text);
    NetworkEvent ev = events::ContentDeleted{text, std::move(post_id)};
    co_await send_event(std::move(ev));
  }
  // The next page while the cursor rises, up to a bound per sync.
  if (more) {
    // An answer that claims more but brings nothing higher would lead to the same question again.
    // Asked from 40, a highest of 40 or none stops here, and 41 goes on.
    if (!checked->highest || *checked->highest <= since) {
      OSTREL_PEER_INFO(kLog, text, "content-deletions-bound", "Deletions of {} did not advance; not followed", text);
    } else if (page >= kMaxDeletionPagesPerSync) {
      // The answer to page 10 is still processed, but page 11 is not requested.
      OSTREL_PEER_INFO(kLog, text, "content-deletions-bound", "Stopped following deletions of {} after {} pages", text,
                       page);
    } else if (connected_peers_.contains(peer)) {
      send_deletions_request(peer, page + 1);
    }
  }
}

// Tells the round that the post needs no further fetch and stores the cursor if that made one due.
awaitable<void> NetworkService::settle_fetched_post(const PeerId& peer, const std::string& post_id) {
  const std::string text = peer.to_base58();
  store_cursor(content_sync_service_.get(), text, content_rounds_.settle(text, post_id));
  co_return;
}

awaitable<void> NetworkService::handle_content_manifest(const PeerId& peer, const content_response::Manifest& m) {
  const std::string text = peer.to_base58();
  if (m.responder_peer_id != text) {
    OSTREL_PEER_WARN(kLog, text, "content-responder", "Content manifest responder mismatch: expected {}, got {}", text,
                     clip_peer_text(m.responder_peer_id));
    co_return;
  }
  // Runs on the loop, unlike the checks of posts and deletions, so no state can change between
  // this result and the opening of the round.
  auto check = content_sync_service_->handle_manifest_response(m);
  if (!check) {
    OSTREL_PEER_WARN(kLog, text, "content-manifest", "Failed to process manifest response: {}",
                     clip_peer_text(check.error().display()));
    NetworkEvent ev = events::ContentSyncError{text, clip_peer_text(check.error().display())};
    co_await send_event(std::move(ev));
    co_return;
  }
  // Opened before the first wait below, so that manifest_under_way sees the round and later
  // answers find the listed clocks and media.
  content_rounds_.begin(text, *check);
  NetworkEvent ev = events::ContentManifestReceived{text, check->wanted.size(), m.has_more};
  co_await send_event(std::move(ev));
  // Signed off the strand in parts, each part sent once it is ready, so that
  // the responder starts answering while the rest is signed.
  for (std::size_t i = 0; i < check->wanted.size(); i += kFetchRequestsPerPart) {
    // Example: 120 wanted posts give the ranges 0 to 49, 50 to 99 and 100 to 119. Each range is
    // copied, because the spawned part outlives this function's result.
    const auto first = check->wanted.begin() + static_cast<std::ptrdiff_t>(i);
    const auto last = check->wanted.begin() +
                      static_cast<std::ptrdiff_t>(std::min(check->wanted.size(), i + kFetchRequestsPerPart));
    auto part = send_fetch_requests(peer, std::vector<services::WantedPost>(first, last));
    swarm_->swarm().spawn(std::move(part), "content fetch requests");
  }
}

awaitable<void> NetworkService::send_fetch_requests(PeerId peer, std::vector<services::WantedPost> wanted) {
  const std::string text = peer.to_base58();
  auto sync = content_sync_service_;
  // Copies the list, since the failure path below still needs the original.
  auto build = [sync, posts = wanted] { return sync->create_fetch_requests(posts, false); };
  auto requests = co_await run_checks(std::move(build));
  if (!requests) {
    OSTREL_WARN(kLog, "Failed to create fetch requests for {}: {}", text, requests.error().display());
    // Without requests no answer can ever arrive for these posts, so each must be failed here or
    // the round would wait for them.
    for (const auto& w : wanted) store_cursor(content_sync_service_.get(), text, content_rounds_.fail(text, w.post_id));
    co_return;
  }
  for (auto& request : *requests) {
    OSTREL_PEER_DEBUG(kLog, text, "content-fetch-sent", "Sent fetch request for post {} to {}",
                      clip_peer_text(request.post_id), text);
    // Encoded before the post id is moved out of the request in the next call.
    auto bytes = encode_content_request(request);
    send_content_request(peer, std::move(bytes), std::move(request.post_id));
  }
}

}  // namespace ostrel::p2p

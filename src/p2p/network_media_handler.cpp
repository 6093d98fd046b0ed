// The media protocol in the network service: FetchMedia sends a signed
// request and keeps it open until its answer; inbound requests are answered
// with the file when the requester is the connection's peer, an unblocked
// contact, and asks for a file of one of our standing posts. Files are read,
// checked, decoded and stored on the media service's file threads, never on
// the loop. A fetched file is stored only under the hash that was asked for.
#include <algorithm>
#include <chrono>

#include "src/logging/log.h"
#include "src/logging/log_rate_limiter.h"
#include "src/p2p/media_exchange.h"
#include "src/p2p/network.h"
#include "src/records/media_records.h"
#include "src/records/signable_records.h"
#include "src/services/identity_service.h"
#include "src/services/media_service.h"

// g++ 12 misreads Asio's coroutine frame allocator in some coroutines here
// (a false -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::p2p {
namespace {

namespace rr = netstack::request_response;
constexpr std::string_view kLog = kNetworkLogTarget;
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::vector<std::uint8_t> error_answer(std::string text) {
  std::vector<std::uint8_t> out;
  records::encode_media_fetch_response(records::MediaError{std::move(text)}, out);
  return out;
}

}  // namespace

NetworkResponse NetworkService::fetch_media(const cmd::FetchMedia& c) {
  // Hashes leave this installation only in their one exact form.
  if (!services::is_lowercase_media_hash(c.media_hash)) {
    return resp::Error{"Invalid media hash: " + c.media_hash};
  }
  // Just stored: a caller's look for missing files may predate the store.
  if (std::ranges::find(recently_stored_media_, c.media_hash) != recently_stored_media_.end()) return resp::Ok{};
  std::size_t open_to_peer = 0;
  for (const auto& [id, open] : open_media_fetches_) {
    if (open.peer != c.peer_id) continue;
    // Already on its way: the answer will come for both.
    if (open.media_hash == c.media_hash) return resp::Ok{};
    ++open_to_peer;
  }
  if (open_to_peer >= kMaxOpenMediaFetchesPerPeer) return resp::Error{"Too many media fetches in progress"};
  if (!identity_service_) return resp::Error{"No identity available"};
  auto info = identity_service_->get_identity_info();
  if (!info) return resp::Error{"Identity error: " + info.error().display()};
  if (!*info) return resp::Error{"No identity available"};
  records::MediaFetchSignable signable{c.media_hash, (*info)->peer_id, now_seconds()};
  auto signature = identity_service_->sign_with_identity(signable);
  if (!signature) return resp::Error{"Failed to sign media fetch request: " + signature.error().display()};
  records::MediaFetchRequest request{signable.media_hash, signable.requester_peer_id, signable.timestamp,
                                     std::move(*signature)};
  std::vector<std::uint8_t> bytes;
  records::encode_media_fetch_request(request, bytes);
  const auto id = swarm_->behaviour().media.send_request(c.peer_id, std::move(bytes));
  open_media_fetches_.insert_or_assign(id, OpenMediaFetch{c.peer_id, c.media_hash});
  return resp::Ok{};
}

awaitable<void> NetworkService::handle_media_event(rr::Event event) {
  if (auto* r = std::get_if<rr::RequestReceived>(&event)) {
    answer_media_request(r->peer, r->request, std::move(r->channel));
    co_return;
  }
  if (auto* r = std::get_if<rr::ResponseReceived>(&event)) {
    auto open = open_media_fetches_.find(r->id);
    if (open == open_media_fetches_.end()) co_return;
    // Open until stored: the same file is not asked for again meanwhile.
    swarm_->swarm().spawn(store_fetched_media(r->id, open->second, std::move(r->response)), "media store");
    co_return;
  }
  if (auto* f = std::get_if<rr::OutboundFailure>(&event)) {
    OSTREL_PEER_WARN(kLog, f->peer.to_base58(), "media-outbound-failure", "Media fetch outbound failure to peer {}: {}",
                     f->peer.to_base58(), f->error.message());
    auto open = open_media_fetches_.find(f->id);
    if (open == open_media_fetches_.end()) co_return;
    const OpenMediaFetch fetch = std::move(open->second);
    open_media_fetches_.erase(open);
    // An answer past the limit, or none the peer can give, comes the same
    // way next time; a time-out or a lost connection may not.
    if (f->error == rr::Error::message_too_large || f->error == rr::Error::malformed ||
        f->error == rr::Error::unsupported_protocol) {
      co_await media_fetch_failed(fetch, f->error.message());
    }
  } else if (auto* f = std::get_if<rr::InboundFailure>(&event)) {
    OSTREL_PEER_WARN(kLog, f->peer.to_base58(), "media-inbound-failure", "Media fetch inbound failure from peer {}: {}",
                     f->peer.to_base58(), f->error.message());
  }
}

void NetworkService::answer_media_request(const PeerId& peer, const netstack::Bytes& bytes, rr::ResponseChannel channel) {
  auto& behaviour = swarm_->behaviour().media;
  const std::string sender = peer.to_base58();
  auto request = records::decode_media_fetch_request(bytes);
  if (!request) {
    // A request that does not decode gets no answer.
    OSTREL_PEER_DEBUG(kLog, sender, "media-bad-request", "Undecodable media request from {}: {}", sender,
                      clip_peer_text(request.error().message));
    behaviour.refuse(std::move(channel), rr::Error::malformed);
    return;
  }
  auto reply = [&](std::string text) {
    if (auto sent = behaviour.send_response(std::move(channel), error_answer(text)); !sent) {
      OSTREL_PEER_WARN(kLog, sender, "media-send-failure", "Failed to send media sync response: Error {{ error: \"{}\" }}",
                       text);
    }
  };
  std::optional<std::string> own_avatar;
  if (identity_service_) {
    if (auto info = identity_service_->get_identity_info(); info && *info) own_avatar = (*info)->avatar_hash;
  }
  if (auto why = media_request_refusal(peer, *request, contacts_service_.get(), media_service_.get(),
                                       swarm_->local_peer_id().to_base58(), own_avatar)) {
    return reply(std::move(*why));
  }
  const std::string& hash = request->media_hash;
  if (media_answers_in_progress_ >= kMaxMediaAnswersInProgress) return reply("Media server busy");
  ++media_answers_in_progress_;
  swarm_->swarm().spawn(serve_media_file(peer, hash, std::move(channel)), "media answer");
}

awaitable<void> NetworkService::serve_media_file(PeerId peer, std::string hash, rr::ResponseChannel channel) {
  auto media = media_service_;
  auto job = [media, hash] { return prepare_media_answer(*media, hash); };
  MediaAnswer served = co_await services::run_file_work(*media, std::move(job));
  --media_answers_in_progress_;
  const std::string sender = peer.to_base58();
  if (auto sent = swarm_->behaviour().media.send_response(std::move(channel), std::move(served.encoded)); !sent) {
    OSTREL_PEER_WARN(kLog, sender, "media-send-failure", "Failed to send media sync response: {}", sent.error().message());
  }
  auto key = std::make_pair(peer, hash);
  if (!served.mime_type.empty()) {
    OSTREL_PEER_INFO(kLog, sender, "media-served", "Serving media {} ({} bytes, {}) to peer {}", hash, served.byte_count,
                     served.mime_type, sender);
    std::erase(recently_unserved_media_, key);
    co_return;
  }
  OSTREL_PEER_WARN(kLog, sender, "media-not-served", "Media {} not served to peer {}: {}", hash, sender, served.error);
  // Our page hears once that this contact did not get the file, however
  // often it asks, until the file is served again.
  if (std::ranges::find(recently_unserved_media_, key) != recently_unserved_media_.end()) co_return;
  if (recently_unserved_media_.size() >= kRecentlyUnservedMedia) recently_unserved_media_.pop_front();
  recently_unserved_media_.push_back(std::move(key));
  NetworkEvent ev = events::MediaServeFailed{sender, hash, std::move(served.error)};
  co_await send_event(std::move(ev));
}

awaitable<void> NetworkService::store_fetched_media(rr::RequestId id, OpenMediaFetch fetch, netstack::Bytes response) {
  using Kind = FetchedMedia::Kind;
  const std::string sender = fetch.peer.to_base58();
  auto media = media_service_;
  FetchedMedia outcome;
  if (media) {
    auto job = [media, hash = fetch.media_hash, bytes = std::move(response)] {
      return take_media_answer(media.get(), hash, bytes);
    };
    outcome = co_await services::run_file_work(*media, std::move(job));
  } else {
    outcome = take_media_answer(nullptr, fetch.media_hash, response);
  }
  open_media_fetches_.erase(id);
  switch (outcome.kind) {
    case Kind::undecodable:
      OSTREL_PEER_WARN(kLog, sender, "media-outbound-failure", "Media fetch outbound failure to peer {}: {}", sender,
                       clip_peer_text(outcome.text));
      co_await media_fetch_failed(fetch, "Undecodable answer: " + outcome.text);
      co_return;
    case Kind::refused:
      OSTREL_PEER_WARN(kLog, sender, "media-error-answer", "Media fetch error from {}: {}", sender,
                       clip_peer_text(outcome.text));
      // A busy peer may serve the file on the next try.
      if (outcome.text != "Media server busy") co_await media_fetch_failed(fetch, outcome.text);
      co_return;
    case Kind::mismatch:
      OSTREL_PEER_WARN(kLog, sender, "media-mismatch", "Media hash mismatch from {}: expected {} got {}", sender,
                       fetch.media_hash, clip_peer_text(outcome.text));
      co_await media_fetch_failed(fetch, "Media hash mismatch");
      co_return;
    case Kind::no_store:
      OSTREL_WARN(kLog, "Media service unavailable, cannot store received media");
      co_return;
    case Kind::store_failed:
      OSTREL_PEER_WARN(kLog, sender, "media-store-failure", "Failed to store media from {}: {}", sender,
                       clip_peer_text(outcome.text));
      co_return;
    case Kind::stored:
      break;
  }
  if (recently_stored_media_.size() >= kRecentlyStoredMedia) recently_stored_media_.pop_front();
  recently_stored_media_.push_back(fetch.media_hash);
  OSTREL_PEER_INFO(kLog, sender, "media-stored", "Stored media {} ({} bytes) from peer {}", fetch.media_hash,
                   outcome.byte_count, sender);
  NetworkEvent ev = events::MediaFetched{sender, fetch.media_hash};
  co_await send_event(std::move(ev));
}

awaitable<void> NetworkService::media_fetch_failed(OpenMediaFetch fetch, std::string error) {
  std::string reason = clip_peer_text(error);
  // Kept before the page hears of it, so that a page loaded later knows too.
  if (auto media = media_service_) {
    auto job = [media, hash = fetch.media_hash, reason] { return media->remember_fetch_failure(hash, reason); };
    auto kept = co_await services::run_file_work(*media, std::move(job));
    if (!kept) OSTREL_WARN(kLog, "Failed to keep the failed fetch of media {}: {}", fetch.media_hash, kept.error().display());
  }
  NetworkEvent ev = events::MediaFetchFailed{fetch.peer.to_base58(), fetch.media_hash, std::move(reason)};
  co_await send_event(std::move(ev));
}

void NetworkService::fetch_message_attachments(const PeerId& peer, std::vector<std::string> hashes) {
  if (!media_service_ || hashes.empty()) return;
  swarm_->swarm().spawn(fetch_missing_media(peer, std::move(hashes)), "attachment fetch");
}

awaitable<void> NetworkService::fetch_missing_media(PeerId peer, std::vector<std::string> hashes) {
  auto media = media_service_;
  auto job = [media, hashes = std::move(hashes)] {
    std::vector<std::string> missing;
    for (const auto& hash : hashes) {
      auto path = media->get_media_path(hash);
      if (!path && path.error().kind() == ErrorKind::NotFound) missing.push_back(hash);
    }
    return missing;
  };
  std::vector<std::string> missing = co_await services::run_file_work(*media, std::move(job));
  const std::string sender = peer.to_base58();
  for (const auto& hash : missing) {
    // The open-request table bounds what one peer's messages can start.
    auto sent = fetch_media(cmd::FetchMedia{peer, hash});
    if (auto* e = std::get_if<resp::Error>(&sent)) {
      OSTREL_PEER_DEBUG(kLog, sender, "attachment-fetch", "Attachment {} not asked of {}: {}", hash, sender, e->text);
    }
  }
}

}  // namespace ostrel::p2p
